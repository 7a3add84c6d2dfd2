// Test helper: virtual test devices for as long as the object lives. It
// writes the given backing files and the JSON description into a private
// temporary directory ("{dir}" in the description stands for it), loads the
// description with vdev_init and frees the devices with vdev_exit at its
// end. The devices stand in for failing, slow or missing disks: "zero",
// "random", "bad_zero" (unreadable sectors) and "file" (a file as a block
// device, with an optional read delay), each reporting itself as a block
// device.
#pragma once

#include <map>
#include <string>

#include "libvdev/vdev.h"
#include "support/text_oracle.h"

class VdevScope {
public:
    explicit VdevScope(std::string description, const std::map<std::string, std::string>& files = {}) {
        const std::string dir = dir_.path().string();
        for (const auto& [name, data] : files) text_oracle::write_file(dir_.path() / name, data);
        for (size_t at; (at = description.find("{dir}")) != std::string::npos;) description.replace(at, 5, dir);
        path_ = (dir_.path() / "vdev.json").string();
        text_oracle::write_file(path_, description);
        vdev_init(path_.c_str());
    }
    ~VdevScope() { vdev_exit(); }
    VdevScope(const VdevScope&) = delete;
    VdevScope& operator=(const VdevScope&) = delete;

    std::string dir() const { return dir_.path().string(); }
    const std::string& description_path() const { return path_; }

private:
    text_oracle::TempDir dir_;
    std::string path_;
};
