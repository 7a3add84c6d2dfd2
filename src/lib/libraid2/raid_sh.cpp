// Runs one raid command on a description file and gathers the answer as text. raid_main reads the
// options and prints the buffer that raid_cmd fills. raid_cmd loads the description, fills one
// raid_param from it and hands that to show_info or create_mdadm, which append their blocks to the
// buffer. That raid_param carries the shared state: the error record behind errp, the member
// report text and the member list, the last two freed by raid_cmd at its end.
#define LOG_TAG "tag"
#include "libraid2/raid_sh.h"

#include <cstdio>
#include <cstring>

#include "libconf/conf.h"
#include "liblog/liblog.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_vector.h"
#include "libpal/utils/pl_getopt.h"
#include "libpal/utils/str_size.h"
#include "libraid/conf.h"
#include "libraid/mdadm.h"
#include "libraid/raid.h"
#include "libraid/raid_bd.h"

namespace {

constexpr const char* kResult = "RESULT";
constexpr const char* kUsage =
    "Usage: raid [options] <url>\n\nOptions:\n  -p            Show raid info\n  -h            Show this help\n\n";

void append_info(raid_ctx* set, str_buf_t* out) {
    raid_info info;
    raid_get_info(set, &info);
    str_buf_printf(out, "\n%s\n%s\t%s\t%d\t%d\t%s\n", "RAID_INFO", info.type, info.level, static_cast<int>(info.chunk),
                   info.ndisks, str_human_size(info.size, 0));
}

// The member report block, when there is one; the text is freed.
void append_report(raid_param* p, str_buf_t* out) {
    if (!p->report_text) return;
    str_buf_printf(out, "\n%s\n%s", "DISK_INFO", p->report_text);
    // Clearing the pointer keeps raid_cmd's own os_free at its end from freeing the text twice,
    // and makes a second call append nothing.
    os_free(p->report_text);
    p->report_text = nullptr;
}

void show_info(raid_param* p, str_buf_t* out) {
    raid_ctx* set = raid_open(p);
    if (!set) {
        str_buf_printf(out, "%s\n-1\t%s\n", kResult, pl_err_msg(p->errp));
        // The member report follows a failed open too, since it may exist even when there is no
        // set to describe.
        append_report(p, out);
        return;
    }
    str_buf_printf(out, "%s\n0\tOK\n", kResult);
    append_info(set, out);
    append_report(p, out);
    raid_close(set);
}

// The checks run in order, so mdadm_create is not reached until the field count, the version and
// the option have passed. For example, "1.2|x" splits into two fields and is answered with "need 3
// args", as are NULL params.
void create_mdadm(raid_param* p, const char* params, str_buf_t* out) {
    str_vector_t fields;
    str_vector_init(&fields, 0);
    if (params) str_split(params, "|", &fields);
    if (fields.count != 3) {
        str_buf_printf(out, "%s\n-1\tneed 3 args\n", kResult);
    } else if (strcmp(fields.items[0], "1.2") != 0) {
        str_buf_printf(out, "%s\n-1\tmdadm 1.2 only support\n", kResult);
    } else if (raid_init_option(fields.items[1], p) != 0) {
        str_buf_printf(out, "%s\n-1\t%s\n", kResult, pl_err_msg(p->errp));
    } else {
        p->chunk_size = str_parse_size(fields.items[2]);
        const int r = mdadm_create(p);
        if (r != 0)
            str_buf_printf(out, "%s\n-1\t%s\n", kResult, pl_err_msg(p->errp));
        else
            str_buf_printf(out, "%s\n0\tOK\n", kResult);
        append_report(p, out);
        if (r == 0) {
            // The new set is opened again read-only, just to describe it. If this open fails, the
            // OK result already appended stands and the info block is absent.
            p->flags = RO | BDEV;
            if (raid_ctx* set = raid_open(p)) {
                append_info(set, out);
                raid_close(set);
            }
            // Drops any report text of the second open, so the answer holds one member report at
            // most.
            os_free(p->report_text);
            p->report_text = nullptr;
        }
    }
    str_vector_destroy(&fields);
}

}  // namespace

void raid_cmd(const char* path, const char* create_params, const char* mode, str_buf_t* out) {
    conf_t* conf = conf_load(path);
    if (!conf) {
        str_buf_printf(out, "%s\n-1\tconf_load [%s] failed", kResult, path);
        log_error("conf_load [%s] failed\n", path);
        return;
    }
    const char* m = mode ? mode : "show_info";
    const bool create = strcmp(m, "create_mdadm") == 0;
    // Must outlive p, whose errp points here: the helpers read their failure messages through it.
    pl_err_t err = {};
    raid_param p;
    p.flags = create ? RW | BDEV : RO | BDEV;
    p.report = 1;
    p.ops = g_raid_bd_ops;
    p.errp = &err;
    if (raid_init_type_conf(conf, path, conf_get_string(conf, "base", "type", ""), &p) != 0) {
        str_buf_printf(out, "%s\n-1\t%s", kResult, pl_err_msg(&err));
    } else if (strcmp(m, "show_info") == 0) {
        show_info(&p, out);
    } else if (create) {
        create_mdadm(&p, create_params, out);
    } else {
        log_error("error: invalid mode=[%s]\n", m);
    }
    // Each branch above ends here, so report text that no helper consumed is still freed.
    os_free(p.report_text);
    raid_free_disk_list(p.disk_list);
    conf_free(conf);
}

int raid_main(int argc, char** argv) {
    pl_getopt_state_t st;
    pl_getopt_state_init(&st);
    const char* mode = nullptr;
    const char* params = nullptr;
    for (int c; (c = pl_getopt_r(&st, argc, argv, "m:p:h")) != -1;) {
        if (c == 'm') mode = st.optarg;
        if (c == 'p') params = st.optarg;
        if (c == 'h') {
            fputs(kUsage, stderr);
            return 1;
        }
    }
    if (st.optind >= argc) {
        log_error("error: need url\n");
        return 1;
    }
    str_buf_t* out = str_buf_new();
    if (!out) return 0;
    raid_cmd(argv[st.optind], params, mode, out);
    if (const char* text = str_buf_cstr(out)) fputs(text, stdout);
    fflush(stdout);
    str_buf_free(out);
    return 0;
}
