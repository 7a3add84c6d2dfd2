// Test helper: an ext4 file system with a label on a loop device, mounted at
// a directory whose name holds a blank; unmounted and detached at the end.
// It needs root, mkfs.ext4, losetup and mount; ok() is false (why() says
// why) where any of them fails, and the test then skips.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/text_oracle.h"

namespace shell_text {

// The text between single quotes for the shell.
inline std::string sq(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string chomp(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace shell_text

class LabelledVolume {
    static int run(const std::string& cmd, std::string* out = nullptr) { return text_oracle::run_status(cmd, {}, out); }

public:
    explicit LabelledVolume(const std::string& label) {
        if (geteuid() != 0) {
            why_ = "needs root to attach and mount a loop device";
            return;
        }
        const std::string dir = tmp_.path().string();
        image_ = dir + "/vol.img";
        mount_ = dir + "/mount point";
        if (run("truncate -s 16M " + shell_text::sq(image_)) != 0 ||
            run("mkfs.ext4 -q -F -b 4096 -L " + shell_text::sq(label) + " " + shell_text::sq(image_) + " 2>&1") != 0) {
            why_ = "mkfs.ext4 failed";
            return;
        }
        std::string out;
        if (run("losetup -f --show " + shell_text::sq(image_) + " 2>/dev/null", &out) != 0 ||
            shell_text::chomp(out).empty()) {
            why_ = "no loop device could be set up (losetup failed)";
            return;
        }
        dev_ = shell_text::chomp(out);
        if (mkdir(mount_.c_str(), 0755) != 0 ||
            run("mount -t ext4 " + shell_text::sq(dev_) + " " + shell_text::sq(mount_) + " 2>&1") != 0) {
            why_ = "mount of the loop device failed";
            return;
        }
        mounted_ = true;
    }
    ~LabelledVolume() {
        for (const std::string& m : extra_mounts_) run("umount " + shell_text::sq(m) + " 2>&1");
        if (mounted_) run("umount " + shell_text::sq(mount_) + " 2>&1");
        if (!dev_.empty()) run("losetup -d " + shell_text::sq(dev_) + " 2>&1");
    }
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& dev() const { return dev_; }
    const std::string& mount_dir() const { return mount_; }
    std::string dir() const { return tmp_.path().string(); }
    // Mounts a small tmpfs at dir (made) with the given source text.
    bool mount_tmpfs(const std::string& source, const std::string& dir) {
        if (mkdir(dir.c_str(), 0755) != 0) return false;
        if (run("mount -t tmpfs -o size=1m " + shell_text::sq(source) + " " + shell_text::sq(dir) + " 2>&1") != 0)
            return false;
        extra_mounts_.push_back(dir);
        return true;
    }

private:
    text_oracle::TempDir tmp_;
    std::string image_, mount_, dev_, why_;
    std::vector<std::string> extra_mounts_;
    bool mounted_ = false;
};
