// Test helper: a small tree of system files (/sys, /proc, /etc) in a
// temporary directory, made the root under which the platform reads them
// for as long as the object lives.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "libpal/os/posix/os_sys_root.h"
#include "support/text_oracle.h"

class SysRootFixture {
public:
    SysRootFixture() { os_sys_root_set(dir_.path().c_str()); }
    ~SysRootFixture() { os_sys_root_set(nullptr); }
    SysRootFixture(const SysRootFixture&) = delete;
    SysRootFixture& operator=(const SysRootFixture&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    // Writes a file at an absolute system path (its directories made).
    void put(const std::string& path, const std::string& text) const {
        const std::filesystem::path p = dir_.path() / path.substr(1);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    void mkdir(const std::string& path) const { std::filesystem::create_directories(dir_.path() / path.substr(1)); }

private:
    text_oracle::TempDir dir_;
};
