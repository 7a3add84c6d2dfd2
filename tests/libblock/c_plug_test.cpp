// Disk plug-ins loaded from the tests' own libraries and a built-in plug-in
// table ("ctab"), both served by the plug-in adapter through the block
// layer: sizes, fixed and extensible devices, the plug-in's error numbers,
// sync and the other controls, and the loading itself.
#include "libblock/c_plug.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libblock/bd_ioctl.h"
#include "libblock/bd_plug.h"
#include "libblock/c_seek.h"
#include "libpal/basic/verr.h"
#include "libpal/os/posix/os_verr.h"
#include "support/log_capture.h"
#include "tbuf_driver.h"

namespace {

class Plugin : public ::testing::Test {
protected:
    void SetUp() override {
        tbuf_setup();
        static const bool loaded = [] {
            atexit([] { bd_exit(); });  // releases the plug-in records
            return bd_load_plugins(TPLUG_PATH "|" TPLUGNS_PATH) == 0;
        }();
        ASSERT_TRUE(loaded);
    }
    static bd_dev* open(const std::string& path, os_file_flag_t flags = RW) {
        pl_err_t err = {};
        bd_dev* dev = bd_open2s(path.c_str(), flags, nullptr, &err);
        EXPECT_NE(dev, nullptr) << path << ": " << err.emsg;
        return dev;
    }
    static uint32_t kind(bd_dev* dev) {
        os_file_info_t info;
        EXPECT_EQ(bd_get_info(dev, &info), 0);
        return info.type;
    }
};

// A loaded plug-in opens what it is given by its own means: a caller with a
// path check is refused it (-10) before the plug-in sees the text; without
// a check it opens.
TEST_F(Plugin, ACheckedCallerIsRefusedPlugins) {
    bd_path_check_t check;
    check.check = [](void*, const char* path, os_file_flag_t, char* use, os_file_flag_t* add, void**, pl_err_t*) {
        *add = 0;
        return snprintf(use, PL_PATH_MAX, "%s", path) < static_cast<int>(PL_PATH_MAX) ? 0 : -1;
    };
    pl_err_t err = {};
    LogCapture log;
    EXPECT_EQ(bd_open3s("tplug://c?size=65536", RO, nullptr, &check, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_PERMISSION_DENIED);
    EXPECT_STREQ(err.emsg, "Permission denied (blocked by rule)");
    EXPECT_TRUE(log.contains("driver tplug reaches outside code: refused for [tplug://c/?size=65536")) << log.text();
    bd_dev* dev = open("tplug://c?size=65536", RO);
    ASSERT_NE(dev, nullptr);
    bd_close(dev);
}

// A fixed-size image: the adapter clips reads at the end and refuses a write
// that starts beyond it; the layer's sector-aligned path, which expects
// whole counts, fails both as short transfers.
TEST_F(Plugin, FixedSizeImage) {
    bd_dev* dev = open("tplug://f?size=1048576&fixed=1");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_driver_id_of(dev), BD_DRV_PLUGIN);
    EXPECT_STREQ(bd_driver_name(dev), "tplug");
    EXPECT_EQ(bd_size(dev), 1u << 20);
    EXPECT_EQ(kind(dev), BD_KIND_BDEV);
    std::vector<uint8_t> buf(4096, 7), back(4096);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 4096, 8192), 4096);
    EXPECT_EQ(bd_pread(dev, back.data(), 4096, 8192), 4096);
    EXPECT_EQ(back, buf);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 100, 8192 + 50), 100);  // read-modify-write of one sector

    EXPECT_EQ(dev->drv->bdrv_read(dev, dev->handle, (1 << 20) - 1024, back.data(), 4096), 1024);
    LogCapture log;
    EXPECT_EQ(dev->drv->bdrv_write(dev, dev->handle, 2 << 20, buf.data(), 4096), 0);
    EXPECT_TRUE(log.contains("roffset=2097152 > fsize=1048576")) << log.text();
    EXPECT_EQ(dev->drv->bdrv_write(dev, dev->handle, (1 << 20) - 512, buf.data(), 4096), 512);
    EXPECT_EQ(bd_pread(dev, back.data(), 4096, (1 << 20) - 1024), -1);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 4096, 2 << 20), -1);
    bd_close(dev);
}

// An extensible image takes writes beyond its size; the size stays.
TEST_F(Plugin, ExtensibleImage) {
    bd_dev* dev = open("tplug://e?size=65536");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(kind(dev), BD_KIND_FILE);
    std::vector<uint8_t> buf(4096, 9);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 4096, 65536 + 4096), 4096);
    EXPECT_EQ(bd_size(dev), 65536u);
    EXPECT_EQ(bd_pread(dev, buf.data(), 4096, 65536), 0);
    EXPECT_EQ(bd_pread(dev, buf.data(), 100, 65536 - 10), 10);
    bd_close(dev);
}

// A plug-in's failures carry the portable code of its error number.
TEST_F(Plugin, FailuresCarryThePluginsErrorNumber) {
    for (int eno : {EIO, ENOSPC, EACCES}) {
        bd_dev* dev = open("tplug://x?size=65536&errno=" + std::to_string(eno));
        ASSERT_NE(dev, nullptr);
        uint8_t buf[512] = {};
        EXPECT_EQ(bd_pread(dev, buf, sizeof buf, 0), -1);
        EXPECT_EQ(bd_errno(dev), os_verr_get(eno)) << eno;
        EXPECT_EQ(bd_pwrite(dev, buf, sizeof buf, 0), -1);
        EXPECT_EQ(bd_errno(dev), os_verr_get(eno)) << eno;
        bd_close(dev);
    }
    pl_err_t err = {};
    EXPECT_EQ(bd_open2s("tplug://missing?fail_open=1", RO, nullptr, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_GENERAL);
    EXPECT_EQ(std::string(err.emsg).rfind("tplug cannot open tplug://missing?", 0), 0u) << err.emsg;
}

TEST_F(Plugin, SyncAndOtherControls) {
    struct Case {
        const char* path;
        int rc;
        int eno;
    };
    const Case cases[] = {
        {"tplug://s?size=4096", 0, 0},
        {"tplug://s?size=4096&sync_errno=5", -1, os_verr_get(EIO)},
        {"tplugns://s?size=4096", -1, VERR_NOT_SUPPORTED},  // no sync entry point
        {"ctab://s?size=4096", -1, VERR_NOT_SUPPORTED},      // no sync function
    };
    for (const Case& c : cases) {
        bd_dev* dev = open(c.path);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(bd_fsync(dev), c.rc) << c.path;
        if (c.rc) {
            EXPECT_EQ(bd_errno(dev), c.eno) << c.path;
        }
        EXPECT_EQ(bd_ftruncate(dev, 1024), -1) << c.path;
        EXPECT_EQ(bd_errno(dev), VERR_NOT_SUPPORTED) << c.path;
        bd_close(dev);
    }
}

// A sector size of 0 from a plug-in becomes 512 before any sector
// arithmetic.
TEST_F(Plugin, ZeroSectorSizeBecomes512) {
    bd_dev* dev = open("tplug://z?size=65536&fixed=1&ss=0");
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_get_sector_size(dev), 512);
    std::vector<uint8_t> buf(1000, 3), back(1000);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 1000, 100), 1000);
    EXPECT_EQ(bd_pread(dev, back.data(), 1000, 100), 1000);
    EXPECT_EQ(back, buf);
    bd_close(dev);
}

// A built-in table: its kind, model text and open failures.
TEST_F(Plugin, BuiltInTable) {
    bd_dev* dev = open("ctab://c?size=65536&ss=4096");
    ASSERT_NE(dev, nullptr);
    os_file_info_t info;
    ASSERT_EQ(bd_get_info(dev, &info), 0);
    EXPECT_EQ(info.type, BD_KIND_BDEV);
    EXPECT_STREQ(info.model, "ctab model");
    EXPECT_EQ(info.sector_size, 4096u);
    EXPECT_EQ(dev->kind, BD_KIND_BDEV);  // set by the table's kind function
    std::vector<uint8_t> buf(4096, 5), back(4096);
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 4096, 4096), 4096);
    EXPECT_EQ(bd_pread(dev, back.data(), 4096, 4096), 4096);
    EXPECT_EQ(back, buf);
    EXPECT_EQ(tbuf().calls.back(), (tbuf_call{false, 4096, 4096}));
    EXPECT_EQ(bd_pwrite(dev, buf.data(), 4096, 65536), -1);  // beyond the fixed end
    bd_close(dev);

    dev = open("ctab://c?size=4096&kind=2");
    ASSERT_NE(dev, nullptr);
    bd_pwrite(dev, buf.data(), 4096, 8192);  // extensible: the whole write reaches the table
    EXPECT_EQ(tbuf().calls.back(), (tbuf_call{true, 8192, 4096}));
    EXPECT_EQ(bd_size(dev), 4096u);
    bd_close(dev);

    pl_err_t err = {};
    EXPECT_EQ(bd_open2s("ctab://c?fail=1", RO, nullptr, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_FILE_NOT_FOUND);
    EXPECT_STREQ(err.emsg, "ctab: no such image");
}

// A close answers what it did: a built-in table's failure with the record it
// made, a driver's that made none with a general one naming the device; an
// earlier failure of the device is no failure of its close.
TEST_F(Plugin, CloseAnswersWhatItDid) {
    struct Case {
        const char* url;
        int rc, eno;
        const char* msg;
    } cases[] = {
        {"ctab://c?size=4096", 0, 0, ""},
        {"ctab://c?size=4096&close_fail=1", -1, VERR_DISK_FULL, "ctab: the last blocks did not land"},
        {"tbuf://t?size=4096&close_fail=1", -1, VERR_GENERAL,
         "close of [tbuf://t/?size=4096&close_fail=1] by driver tbuf failed"},
    };
    for (const Case& c : cases) {
        bd_dev* dev = open(c.url);
        ASSERT_NE(dev, nullptr) << c.url;
        std::vector<uint8_t> buf(512);
        EXPECT_EQ(bd_pwrite(dev, buf.data(), 512, 1 << 20), -1) << c.url;  // an earlier failure
        pl_err_t err = {};
        EXPECT_EQ(bd_close_errp(dev, &err), c.rc) << c.url;
        EXPECT_EQ(err.eno, c.eno) << c.url;
        EXPECT_STREQ(err.emsg, c.msg) << c.url;
    }
}

// Loading: the record, the init callback's error text, an optional sync,
// a missing required entry point, a missing library.
TEST(PluginLoading, RecordsAndRefusals) {
    LogCapture log;
    bd_driver* drv = libplugin_init(TPLUG_PATH);
    ASSERT_NE(drv, nullptr);
    EXPECT_EQ(drv->id, BD_DRV_PLUGIN);
    EXPECT_STREQ(drv->name, "tplug");
    EXPECT_STREQ(drv->extensions, "*.tplug");
    EXPECT_EQ(drv->open_modes, 5u);
    EXPECT_TRUE(log.contains("tplug init: " + std::string(strerror(ENOENT)))) << log.text();
    EXPECT_FALSE(log.contains("kx_disk_plug_sync failed"));
    // The first path a probe takes is logged, no later one.
    EXPECT_EQ(drv->bdrv_probe("/x.img", RO, drv->opaque), -1);
    EXPECT_EQ(drv->bdrv_probe("tplug://a", RO, drv->opaque), 0);
    EXPECT_EQ(drv->bdrv_probe("tplug://b", RO, drv->opaque), 0);
    const std::string used = std::string("use plugin [") + TPLUG_PATH + "] [tplug]";
    size_t count = 0;
    for (const std::string& l : log.lines()) count += l.find(used) != std::string::npos;
    EXPECT_EQ(count, 1u) << log.text();
    libplugin_exit(drv);

    drv = libplugin_init(TPLUGNS_PATH);
    ASSERT_NE(drv, nullptr);
    EXPECT_TRUE(log.contains("os_dlsym kx_disk_plug_sync failed")) << log.text();
    libplugin_exit(drv);

    EXPECT_EQ(libplugin_init(TPLUGNW_PATH), nullptr);
    EXPECT_TRUE(log.contains("os_dlsym kx_disk_plug_pwrite failed")) << log.text();
    EXPECT_EQ(libplugin_init("/nonexistent/kx_plug.so"), nullptr);
    EXPECT_TRUE(log.contains("os_dlopen2 [/nonexistent/kx_plug.so] error: ")) << log.text();
}

}  // namespace
