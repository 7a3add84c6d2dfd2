#include "libblock/block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "libblock/bd_drivers.h"
#include "libblock/bd_ioctl.h"
#include "libblock/c_seek.h"
#include "libkxcli/kx_conf.h"
#include "libpal/basic/verr.h"
#include "support/alloc_hooks.h"
#include "support/log_capture.h"
#include "support/text_oracle.h"
#include "tbuf_driver.h"

namespace {

using text_oracle::TempDir;
using text_oracle::read_file;
using text_oracle::write_file;

// A caller's path rules that allow the paths holding one text, and record
// every path and the flags they are asked about.
struct PathRules {
    PathRules(const char* allowed, int eno) : allowed(allowed), eno(eno) {}
    bd_path_check_t check() {
        bd_path_check_t c;
        c.arg = this;
        c.check = [](void* arg, const char* path, os_file_flag_t flags, char* use, os_file_flag_t* add, void** held,
                     pl_err_t* errp) {
            auto* r = static_cast<PathRules*>(arg);
            r->paths.push_back(path);
            r->flags = flags;
            *add = 0;
            *held = nullptr;
            if (strstr(path, r->allowed)) return snprintf(use, PL_PATH_MAX, "%s", path) < static_cast<int>(PL_PATH_MAX) ? 0 : -1;
            PL_ERR_SET(errp, r->eno, "denied [%s]", path);
            return -1;
        };
        return c;
    }
    const char* allowed;
    int eno;
    std::vector<std::string> paths;
    os_file_flag_t flags = 0;
    void* user = nullptr;  // a test's own record
};

class Block : public ::testing::Test {
protected:
    void SetUp() override { tbuf_setup(); }
    std::string file(const char* name, const std::string& data) {
        const std::string p = (dir_.path() / name).string();
        write_file(p, data);
        return p;
    }
    TempDir dir_;
};

// The registry holds every built-in driver in registration order; each row
// fills the required slots, ids and names are unique, and the preferred
// driver is kxi.
TEST_F(Block, RegistryHoldsTheBuiltInListInOrder) {
    const char* order[] = {"file", "mem", "kmem", "kxsd", "kxz", "kxi", "curl",
                           "vdi",  "smif", "vmdk2", "aff4", "nbd", "qemu"};
    ASSERT_EQ(g_bd_builtin_driver_count, std::size(order));
    std::set<int> ids;
    std::set<std::string> names;
    size_t i = 0;
    for (const bd_driver* d; (d = bd_get_driver(i)) != nullptr; i++) {
        if (i < std::size(order)) {
            EXPECT_STREQ(d->name, order[i]);
        }
        EXPECT_TRUE(d->bdrv_probe && d->bdrv_open && d->bdrv_close && d->bdrv_read && d->bdrv_size) << d->name;
        EXPECT_TRUE(ids.insert(d->id).second) << d->name;
        EXPECT_TRUE(names.insert(d->name).second) << d->name;
    }
    EXPECT_EQ(i, std::size(order) + 2);  // and the test drivers
    ASSERT_NE(bd_preferred_driver(), nullptr);
    EXPECT_STREQ(bd_preferred_driver()->name, "kxi");
}

// Each back end's paths reach that driver (never the file driver); the open
// of a stand-in fails with -37. The memory drivers are built, the kxz driver
// fails for the missing image; the nbd and qemu back ends connect, which
// their own tests do.
TEST_F(Block, PathsReachTheirDriverInProbeOrder) {
    struct Case {
        const char* path;
        os_file_flag_t flags;
        const char* driver;
        int eno = VERR_NOT_SUPPORTED;  // of the open
    };
    const Case cases[] = {
        {"/data/x.img", RO, "file"},
        {"dev://umem_disk/?size=64M", RO, "mem"},
        {"net://kmem_disk/?size=64M", RO, "kmem"},
        {"http://umem_disk/x", RO, "curl"},  // the host names it only under dev or net
        {"kxp://host:6688/dev/sda", RO, "kxsd"},
        {"kxps://host:6686/x.img", RO, "kxsd"},
        {"/img/a.KXZ", RO, "kxz", VERR_FILE_NOT_FOUND},
        {"/img/a.kxi", RO, "kxi", VERR_FILE_NOT_FOUND},
        {"/img/raw.img?wcache=1", RO, "kxi", VERR_FILE_NOT_FOUND},
        {"HTTPS://host/disk.img", RO, "curl"},
        {"sftp://host/disk.img", RO, "curl"},
        {"/img/a.vdi", RO, "qemu"},    // qemu-nbd serves it first
        {"/img/a.E01", RO, "smif"},
        {"/img/a.vmdk", RW, "qemu"},
        {"/img/a.vmdk", RW | CREAT, "vmdk2", VERR_INVALID_PARAMETER},  // no "fsize"
        {"/img/a.vmdk", RO | CREAT, "smif"},
        {"/img/a.aff4", RO, "aff4", VERR_GENERAL},  // no libaff4.dll on the loader path
        {"NBD://127.0.0.1:10809/x", RO, "nbd"},
        {"ssh://host/disk.qcow2", RO, "qemu"},
        {"/img/a.dmg", RO, "qemu"},
    };
    for (const Case& c : cases) {
        const bd_driver* d = bd_probe_driver(c.path, c.flags);
        ASSERT_NE(d, nullptr) << c.path;
        EXPECT_STREQ(d->name, c.driver) << c.path;
        {
            // A probe needs no memory: with none left, a description or an
            // image is never taken as a plain file.
            alloc_hooks::AllocLimit none(0);
            const bd_driver* starved = bd_probe_driver(c.path, c.flags);
            none.disarm();
            EXPECT_EQ(starved, d) << c.path << " with no memory left";
        }
        if (strcmp(c.driver, "file") == 0 || strcmp(c.driver, "nbd") == 0 || strcmp(c.driver, "qemu") == 0) continue;
        pl_err_t err = {};
        if (strstr(c.driver, "mem")) {
            bd_dev* dev = bd_open2s(c.path, c.flags | BDEV, nullptr, &err);
            ASSERT_NE(dev, nullptr) << c.path << " " << err.emsg;
            EXPECT_STREQ(bd_driver_name(dev), c.driver);
            bd_close(dev);
            continue;
        }
        EXPECT_EQ(bd_open2s(c.path, c.flags | BDEV, nullptr, &err), nullptr) << c.path;
        if (strcmp(c.driver, "kxsd") == 0) {  // no server there: the connect's own reason
            EXPECT_NE(err.eno, 0) << c.path;
            continue;
        }
        // Built back ends fail on the missing image or host; stand-ins with -37.
        if (strcmp(c.driver, "curl") == 0 || strcmp(c.driver, "smif") == 0) {
            EXPECT_NE(err.eno, 0) << c.path;
        } else {
            EXPECT_EQ(err.eno, c.eno) << c.path << " " << err.emsg;
        }
    }
    EXPECT_STREQ(bd_driver_name_of("kxp://h:1/x"), "kxsd");
    EXPECT_EQ(bd_driver_id("/img/a.kxz"), BD_DRV_KXZ);
    EXPECT_STREQ(bd_driver_name_of("///saved/x"), "unkown");
}

// A plain path without BDEV goes to the file driver without any probe; with
// BDEV it is probed, and the file driver takes it when no other does.
TEST_F(Block, PlainPathsOpenWithTheFileDriver) {
    const std::string img = file("a.kxi", std::string(4096, 'k'));
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(img.c_str(), RO, nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(bd_driver_id_of(dev), BD_DRV_FILE);
    EXPECT_STREQ(dev->path, img.c_str());  // the caller's text
    EXPECT_EQ(dev->size, 4096u);
    EXPECT_EQ(dev->kind, BD_KIND_FILE);
    EXPECT_EQ(dev->sector_size, 512);
    EXPECT_EQ(bd_close(dev), 0);
    EXPECT_EQ(bd_open2s(img.c_str(), RO | BDEV, nullptr, &err), nullptr);  // the kxi driver's: no description
    EXPECT_EQ(err.eno, VERR_INVALID_FILE_DATA);
    const std::string raw = file("a.raw", "x");
    dev = bd_open2s(raw.c_str(), RO | BDEV, nullptr, &err);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(bd_driver_name(dev), "file");
    bd_close(dev);
}

// The layer's own query keys never reach a driver; connection keys do.
TEST_F(Block, LayerKeysAreTakenOutOfTheDriversUrl) {
    pl_err_t err = {};
    bd_dev* dev = bd_open2s(
        "tbuf://d?size=8192&sector_offset=1&flags=sync&sector_size=512&write_timeout=3&read_timeout=20&x=1", RW,
        nullptr, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    const std::string& url = tbuf().url;
    for (const char* key : {"sector_offset", "flags", "sector_size", "write_timeout", "alg", "vol_idx"})
        EXPECT_EQ(url.find(key), std::string::npos) << url;
    for (const char* item : {"read_timeout=20", "connect_timeout=6", "x=1"})
        EXPECT_NE(url.find(item), std::string::npos) << url;
    EXPECT_EQ(dev->vol_start, 512u);
    bd_close(dev);
}

// Parameters the layer refuses, and the saved-session references this build
// cannot resolve.
TEST_F(Block, RefusedOpensNameTheirReason) {
    const std::string img = file("r.img", std::string(1 << 20, '\0'));
    struct Case {
        std::string path;
        os_file_flag_t flags;
        int eno;
        const char* msg;
    };
    const Case cases[] = {
        {img + "?alg=AES&key=00", RW, VERR_INVALID_PARAMETER, "Unsupported encryption algorithm: AES"},
        {img + "?vol_idx=2", RO, VERR_INVALID_PARAMETER, "vol_idx=2 valid values: 1-1"},
        {img + "?sector_size=1000", RO, VERR_INVALID_PARAMETER, "Unsupported sector_size=1000"},
        {img + "?flags=rw", RO, VERR_ACCESS_DENIED, "write access"},
        {img + "?sector_offset=2048", RO, VERR_INVALID_PARAMETER,
         "Sector offset (2048 sectors) exceeds device size (2048 sectors)"},
        {img + "?sector_offset=36028797018963968", RO, VERR_INVALID_PARAMETER, "exceeds device size"},
        {img + "?sector_offset=-1", RO, VERR_INVALID_PARAMETER, "exceeds device size"},
        {"///saved/dev/sda", RO, VERR_GENERAL, "'saved' does not exist"},
        {(dir_.path() / "missing.img").string(), RO, -102, ""},
    };
    for (const Case& c : cases) {
        pl_err_t err = {};
        char text[4096] = "";
        EXPECT_EQ(bd_open2s(c.path.c_str(), c.flags, nullptr, &err), nullptr) << c.path;
        EXPECT_EQ(err.eno, c.eno) << c.path << " " << err.emsg;
        EXPECT_NE(std::string(pl_err_msg(&err)).find(c.msg), std::string::npos) << pl_err_msg(&err);
        EXPECT_EQ(bd_open(c.path.c_str(), c.flags, text), nullptr);
        EXPECT_STREQ(text, pl_err_msg(&err));
    }
    // "rw" on a write open is taken.
    bd_dev* dev = bd_open_errp((img + "?flags=rw").c_str(), RW, nullptr);
    ASSERT_NE(dev, nullptr);
    bd_close(dev);
}

// A sector offset on a 512-byte-sector device of 1 MiB opens a window; the
// position starts at its beginning.
TEST_F(Block, SectorOffsetOpensAWindow) {
    bd_dev* dev = bd_open_errp("tbuf://d?size=1048576&sector_offset=8", RW, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->vol_start, 4096u);
    EXPECT_EQ(dev->vol_size, 1044480u);
    EXPECT_EQ(bd_tell(dev), 0u);
    EXPECT_EQ(bd_size(dev), 1044480u);
    bd_close(dev);
    dev = bd_open_errp("tbuf://d?size=1048576&sector_offset=8&sector_size=4096", RW, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->sector_size, 4096);
    EXPECT_EQ(dev->vol_start, 32768u);
    bd_close(dev);
}

// The standard streams skip the sector size and offset steps.
TEST_F(Block, StandardStreamsOpenWithoutAWindow) {
    bd_dev* dev = bd_open_errp("/dev/stdin", RO, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->vol_start, 0u);
    EXPECT_EQ(dev->position, 0u);
    bd_close(dev);
}

// The caller's path rules judge the local path the file driver opens, and
// the driver opens the text the check gives in its place; what the check
// holds is let go once the open is over.
TEST_F(Block, PathRulesJudgeTheOpenedPath) {
    const std::string img = file("p.img", "data");
    const std::string stand_in = file("q.img", std::string("other") + std::string(507, '\0'));
    struct Seen {
        std::string path, use;
        os_file_flag_t flags = 0;
        int held = 0;
    } seen;
    seen.use = stand_in;
    bd_path_check_t check;
    check.arg = &seen;
    check.check = [](void* arg, const char* path, os_file_flag_t flags, char* use, os_file_flag_t* add, void** held,
                     pl_err_t* errp) {
        auto* s = static_cast<Seen*>(arg);
        s->path = path;
        s->flags = flags;
        if (!strstr(path, "p.img")) {
            PL_ERR_SET(errp, VERR_ACCESS_DENIED, "denied [%s]", path);
            return -1;
        }
        snprintf(use, PL_PATH_MAX, "%s", s->use.c_str());
        *add = 0;
        *held = &s->held;
        ++s->held;
        return 0;
    };
    check.done = [](void*, void* held) { --*static_cast<int*>(held); };
    bd_dev* dev = bd_open3s(("file://" + img + "?read_timeout=20").c_str(), RO, nullptr, &check, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(seen.path, img);
    EXPECT_EQ(seen.held, 0);
    char buf[512] = {};
    ASSERT_EQ(bd_pread(dev, buf, 512, 0), 512);
    EXPECT_STREQ(buf, "other");  // the text the check gave was opened
    bd_close(dev);
    pl_err_t err = {};
    const std::string other = (dir_.path() / "new" / "q.img").string();
    EXPECT_EQ(bd_open3s(other.c_str(), RW | CREAT, nullptr, &check, &err), nullptr);
    EXPECT_EQ(err.eno, VERR_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "new"));
}

// A saved-session reference opened under path rules: the path it expands to
// is judged (the local path of a "loc" session, the server's path of a
// "kxp" one), with the open's flags; its own query may not choose a proxy.
// Without rules the reference opens as it expands.
TEST_F(Block, SavedSessionsAreJudgedAfterExpansion) {
    const std::string img = file("s.img", "saved data");
    write_file((dir_.path() / "kx_client.ini").string(),
               "[session/here]\nprot=loc\n[session/srv]\nprot=kxp\nip=127.0.0.1\nport=1\nuser=u\npwd=p\n");
    kx_set_conf_env(dir_.path().string().c_str());
    PathRules seen("s.img", VERR_PERMISSION_DENIED);
    const bd_path_check_t check = seen.check();
    struct Case {
        std::string path;
        os_file_flag_t flags;
        int eno;
        std::string judged;
    } cases[] = {
        {"///here" + img, RO, 0, img},
        {"///here" + img + "?sector_size=512", RW, 0, img},
        {"///here/etc/hosts", RO, VERR_PERMISSION_DENIED, "/etc/hosts"},
        {"///srv/etc/hosts?vol_idx=1", RO, VERR_PERMISSION_DENIED, "/etc/hosts"},
        {"///here" + img + "?proxy=corp", RO, VERR_PERMISSION_DENIED, ""},
        {"///srv" + img + "?x=1&proxy_url=http://h:1", RO, VERR_PERMISSION_DENIED, ""},
        {"///none/x", RO, VERR_GENERAL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        seen.paths.clear();
        pl_err_t err = {};
        bd_dev* dev = bd_open3s(c.path.c_str(), c.flags, nullptr, &check, &err);
        EXPECT_EQ(err.eno, c.eno) << pl_err_msg(&err);
        EXPECT_EQ(dev != nullptr, c.eno == 0);
        if (dev) bd_close(dev);
        EXPECT_EQ(seen.paths.empty() ? "" : seen.paths.front(), c.judged);
        if (!c.judged.empty()) {
            EXPECT_EQ(seen.flags & RW, c.flags & RW);
        }
    }
    pl_err_t err = {};
    bd_dev* dev = bd_open3s("///here/etc/hosts", RO, nullptr, nullptr, &err);
    ASSERT_NE(dev, nullptr) << pl_err_msg(&err);
    bd_close(dev);
}

// Every built-in driver states what its devices reach; the qemu driver says
// it for each text: local for an image path, the network for a URL.
TEST_F(Block, EveryDriverStatesWhatItReaches) {
    struct Row {
        const char* name;
        uint8_t reach;
    };
    const Row rows[] = {{"file", BD_REACH_LOCAL},  {"mem", BD_REACH_MEMORY},   {"kmem", BD_REACH_NONE},
                        {"kxsd", BD_REACH_NETWORK}, {"kxz", BD_REACH_LOCAL},   {"kxi", BD_REACH_LOCAL},
                        {"curl", BD_REACH_NETWORK}, {"vdi", BD_REACH_LOCAL},   {"smif", BD_REACH_LOCAL},
                        {"vmdk2", BD_REACH_LOCAL},  {"aff4", BD_REACH_LOCAL},  {"nbd", BD_REACH_NETWORK}};
    for (size_t i = 0; i < std::size(rows); ++i) {
        const bd_driver* d = bd_get_driver(i);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->name, rows[i].name);
        EXPECT_EQ(bd_driver_reach(d, "/img/x"), rows[i].reach) << d->name;
    }
    const bd_driver* qemu = bd_get_driver(std::size(rows));
    ASSERT_STREQ(qemu->name, "qemu");
    EXPECT_EQ(bd_driver_reach(qemu, "/img/a.qcow2"), BD_REACH_LOCAL);
    for (const char* url : {"ssh://h/a.qcow2", "nfs://h/a", "iscsi://h/iqn/0", "gluster://h/v/a", "rbd://p/i"})
        EXPECT_EQ(bd_driver_reach(qemu, url), BD_REACH_NETWORK) << url;
}

// Under a caller's check every open is judged by the driver the layer
// chose for the text in its final form, at the top and in nested opens:
// network and memory back ends are refused (-10) whatever name form leads
// to them, before anything is connected or allocated; local files and the
// size-only kmem disk open. Without a check the same texts reach their
// drivers as before.
TEST_F(Block, ConfinedOpensReachLocalFilesOnly) {
    const std::string img = file("c.img", std::string(1 << 20, 'c'));
    const std::string dir = dir_.path().string();
    file("web.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=http://127.0.0.1:1/x\ncache_file=w.cache\n");
    file("kxp.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=kxp://u:p@127.0.0.1:1/etc/hosts\n"
                    "cache_file=k.cache\n");
    file("mem.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=dev://umem_disk?size=1M\ncache_file=m.cache\n");
    file("set.kxi", "[base]\ntype=raid_raw\n[raid_conf]\ntype=jbod\n[raid_dlist]\n0=c.img\n1=dev://umem_disk?size=1M\n");
    file("vol.kxi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=nbd://127.0.0.1:1/x?vol_idx=1\n"
                    "cache_file=v.cache\n");
    PathRules rules("", VERR_PERMISSION_DENIED);  // every local path allowed
    const bd_path_check_t check = rules.check();
    struct Case {
        std::string path;
        os_file_flag_t flags;  // BDEV added
        bool opens;            // under the check
    };
    const Case cases[] = {
        {img, RO, true},
        {"net://kmem_disk/?size=1M", RO, true},
        {"dev://umem_disk?size=90", RO, false},
        {" DEV://umem_disk/?size=1M", RO, false},
        {"kxp://u:p@127.0.0.1:1/etc/hosts", RO, false},
        {"kxp:\\\\u:p@127.0.0.1:1\\etc\\hosts", RO | NAME_NO_FMT, false},
        {" kxp://u:p@127.0.0.1:1/etc/hosts", RO, false},
        {"\"kxps://u:p@127.0.0.1:1/etc/hosts\"", RO, false},
        {"http:\\\\127.0.0.1:1\\x", RO, false},
        {"Ftp://127.0.0.1:1/x", RO, false},
        {"sftp://127.0.0.1:1/x", RO, false},
        {"scp://127.0.0.1:1/x", RO, false},
        {"NBD://127.0.0.1:1/x", RO, false},
        {"http://127.0.0.1:1/x?wcache=memory", RO, false},
        {img + "?wcache=memory", RW, false},
        {dir + "/web.kxi", RO, false},
        {dir + "/kxp.kxi", RO, false},
        {dir + "/mem.kxi", RO, false},
        {dir + "/set.kxi", RO, false},
        {dir + "/vol.kxi", RO, false},
        {"kxp://u:p@127.0.0.1:1/disk?vol_idx=1", RO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        pl_err_t err = {};
        bd_dev* dev = bd_open3s(c.path.c_str(), c.flags | BDEV, nullptr, &check, &err);
        EXPECT_EQ(dev != nullptr, c.opens) << pl_err_msg(&err);
        if (dev) bd_close(dev);
        if (!c.opens) {
            // A set names the member that met the rule; a write cache in
            // memory is said to be for callers without rules.
            const std::string msg = err.emsg, by_rule = "Permission denied (blocked by rule)";
            EXPECT_EQ(err.eno, VERR_PERMISSION_DENIED);
            EXPECT_TRUE(msg == by_rule || msg == BD_MEMORY_CACHE_REFUSED ||
                        msg.ends_with("idx=1 open failed: " + by_rule))
                << msg;
        }
    }
    // Without a check: a memory disk opens, a remote disk is tried.
    pl_err_t err = {};
    bd_dev* dev = bd_open3s("dev://umem_disk?size=1M", RO, nullptr, nullptr, &err);
    ASSERT_NE(dev, nullptr) << pl_err_msg(&err);
    bd_close(dev);
    EXPECT_EQ(bd_open3s("kxp:\\\\u:p@127.0.0.1:1\\etc\\hosts", RO, nullptr, nullptr, &err), nullptr);
    EXPECT_NE(err.eno, VERR_PERMISSION_DENIED) << pl_err_msg(&err);
}

// The check's driver judgement sees the driver the open then uses and the
// very text it is given: every normalisation done, the layer's keys taken
// out; a judgement that lets a driver pass lets the open go on to it.
TEST_F(Block, TheDriverJudgementSeesTheFinalText) {
    struct Seen {
        std::vector<std::string> names, texts;
        std::vector<uint8_t> reaches;
        bool allow = false;
    } seen;
    PathRules rules("", VERR_PERMISSION_DENIED);
    bd_path_check_t check = rules.check();
    check.driver = [](void* arg, const bd_driver* drv, uint8_t reach, const char* text, os_file_flag_t,
                      pl_err_t* errp) {
        auto* s = static_cast<Seen*>(static_cast<PathRules*>(arg)->user);
        s->names.emplace_back(drv ? drv->name : "");
        s->texts.emplace_back(text);
        s->reaches.push_back(reach);
        if (s->allow) return 0;
        PL_ERR_SET(errp, VERR_PERMISSION_DENIED, "judged");
        return -1;
    };
    rules.user = &seen;
    pl_err_t err = {};
    EXPECT_EQ(bd_open3s(" \"tbuf:\\\\d?size=8192&sector_offset=1&flags=sync\" ", RW, nullptr, &check, &err), nullptr);
    EXPECT_STREQ(err.emsg, "judged");
    ASSERT_EQ(seen.names.size(), 1u);
    EXPECT_EQ(seen.names[0], "tbuf");
    EXPECT_EQ(seen.reaches[0], BD_REACH_UNKNOWN);
    EXPECT_EQ(seen.texts[0].rfind("tbuf://d?", 0), 0u) << seen.texts[0];
    EXPECT_EQ(seen.texts[0].find("sector_offset"), std::string::npos) << seen.texts[0];
    EXPECT_NE(seen.texts[0].find("connect_timeout=6"), std::string::npos) << seen.texts[0];
    seen.allow = true;
    bd_dev* dev = bd_open3s("tbuf://d?size=8192", RW, nullptr, &check, &err);
    ASSERT_NE(dev, nullptr) << err.emsg;
    EXPECT_EQ(tbuf().url, seen.texts.back());  // what was judged is what the driver got
    bd_close(dev);
}

// Device URLs appear in log lines without their secrets.
TEST_F(Block, OpenLogsTheUrlInItsSafeForm) {
    LogCapture log;
    bd_dev* dev = bd_open_errp("tbuf://user:secret@d?size=4096&passwd=hidden", RO, nullptr);
    ASSERT_NE(dev, nullptr);
    bd_close(dev);
    EXPECT_TRUE(log.contains("driver=tbuf"));
    EXPECT_FALSE(log.contains("secret"));
    EXPECT_FALSE(log.contains("hidden"));
}

TEST_F(Block, IsoImagesAreRecognised) {
    std::string iso(36 * 1024, '\0');
    memcpy(&iso[32768], "\x01" "CD001" "\x01", 7);
    std::string udf(36 * 1024, '\0');
    memcpy(&udf[32768], "\x00" "BEA01" "\x01", 7);
    EXPECT_EQ(bd_is_iso_image(file("a.iso", iso).c_str()), 1);
    EXPECT_EQ(bd_is_iso_image(file("u.iso", udf).c_str()), 1);
    EXPECT_EQ(bd_is_iso_image(file("b.iso", std::string(36 * 1024, '\1')).c_str()), 0);
    EXPECT_EQ(bd_is_iso_image(file("c.iso", std::string(32768 + 100, '\1')).c_str()), 0);
    EXPECT_EQ(bd_is_iso_image((dir_.path() / "none").c_str()), 0);
}

// Loading plug-ins from a configuration: a missing file fails, listed
// plug-ins are tried (and refused: they do not exist) without failing the
// call.
TEST_F(Block, ConfiguredPluginsAreLoadedFromTheList) {
    EXPECT_EQ(bd_load_conf_plugins((dir_.path() / "none.ini").c_str()), -1);
    const std::string ini = file("p.ini", "[bd_plugins_load]\n0=/nonexistent/a.so\n1=/nonexistent/b.so\n");
    LogCapture log;
    EXPECT_EQ(bd_load_conf_plugins(ini.c_str()), 0);
    EXPECT_TRUE(log.contains("bd_plug_list=[/nonexistent/a.so|/nonexistent/b.so]"));
    EXPECT_TRUE(log.contains("/nonexistent/b.so"));
}

TEST_F(Block, AccessorsRefuseAClosedHandle) {
    bd_dev* dev = bd_open_errp("tbuf://d?size=4096", RO, nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(bd_is_invalid_handle(dev), 0);
    bd_dev copy = *dev;
    bd_close(dev);
    copy.magic = 0;
    LogCapture log;
    EXPECT_EQ(bd_is_invalid_handle(&copy), 1);
    EXPECT_EQ(bd_errno(&copy), -1);
    EXPECT_EQ(bd_errstr(&copy), nullptr);
    EXPECT_EQ(bd_driver_id_of(&copy), -1);
    EXPECT_EQ(bd_pread(&copy, nullptr, 0, 0), -1);
    EXPECT_EQ(bd_close(&copy), -1);
    EXPECT_TRUE(log.contains("invalid_handle="));
}

}  // namespace
