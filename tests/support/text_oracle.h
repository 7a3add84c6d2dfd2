// Test helper: runs a peer tool (coreutils, /usr/bin/python3) on given input
// and hands back what it printed, so that encoders can be checked against
// it. Inputs and outputs travel as files in a private temporary directory.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace text_oracle {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kx_oracle_XXXXXX").string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The whole content of a file; empty when it cannot be read (the stream
// throws when a read fails after the open, e.g. for a /proc entry whose
// process or thread ended meanwhile).
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(f), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

inline bool tool_available(const char* path) { return access(path, X_OK) == 0; }

// Runs cmd through the shell with input as the standard input of the whole
// command (an empty file when input is empty); the command's standard
// output goes to *out when out is given. Returns the exit status, or -1
// when the command could not be started or was ended by a signal.
inline int run_status(const std::string& cmd, const std::string& input = {}, std::string* out = nullptr) {
    TempDir dir;
    if (dir.path().empty()) return -1;
    const auto in = dir.path() / "in";
    write_file(in, input);
    const std::string full = "{ " + cmd + "\n} < '" + in.string() + "'";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (out) *out = std::move(text);
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs "cmd < input" through the shell; the tool's standard output goes to
// *out. False when the tool could not run or failed.
inline bool run_tool(const std::string& cmd, const std::string& input, std::string* out) {
    return run_status(cmd, input, out) == 0;
}

// Runs a Python script with the given standard input and command-line
// arguments (words already quoted for the shell, if any); the exit status
// as run_status gives it.
inline int run_python_status(const std::string& script, const std::string& input, std::string* out,
                             const std::string& args = {}) {
    TempDir dir;
    if (dir.path().empty()) return -1;
    const auto py = dir.path() / "oracle.py";
    write_file(py, script);
    return run_status("/usr/bin/python3 '" + py.string() + "'" + (args.empty() ? "" : " " + args), input, out);
}

// Runs a Python script with the given standard input.
inline bool run_python(const std::string& script, const std::string& input, std::string* out) {
    return run_python_status(script, input, out) == 0;
}

// n pseudo-random bytes, the same for the same seed.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

inline std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 0xF];
    }
    return h;
}

inline std::string from_hex(const std::string& h) {
    std::string b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return b;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// Random strings made of tokens (single bytes or whole UTF-8 sequences),
// 0 to max_tokens of them each.
inline std::vector<std::string> random_strings(std::mt19937& rng, const std::vector<std::string>& tokens,
                                               size_t count, size_t max_tokens) {
    std::vector<std::string> v;
    std::uniform_int_distribution<size_t> len(0, max_tokens);
    std::uniform_int_distribution<size_t> pick(0, tokens.size() - 1);
    for (size_t i = 0; i < count; ++i) {
        std::string s;
        for (size_t n = len(rng); n > 0; --n) s += tokens[pick(rng)];
        v.push_back(s);
    }
    return v;
}

// Each byte from first to last as a token of its own.
inline std::vector<std::string> byte_tokens(int first, int last) {
    std::vector<std::string> t;
    for (int c = first; c <= last; ++c) t.emplace_back(1, static_cast<char>(c));
    return t;
}

}  // namespace text_oracle
