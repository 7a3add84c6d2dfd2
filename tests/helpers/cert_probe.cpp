// Makes a key and certificate with the given file names and prints the
// result; run under faketime by the certificate tests.
#include <cstdio>

#include "libssl/cert.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const int rc = ssl_create_key_x509_file(argv[1], argv[2]);
    printf("rc=%d\n", rc);
    return rc == 0 ? 0 : 1;
}
