// The shell's completion callback of the line editor: command names for the
// first word, else the completer of the line's command; and the completers
// of set, show and call over their registries. Tables and registries are
// read under the shell's lock and their names copied into the record.
#define LOG_TAG "mish"
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "libpal/value/var_mgr.h"
#include "libsh/libsh_imp.h"
#include "libsh/libsh_line.h"

namespace {

constexpr size_t kMaxWords = 4;
// Colours of the candidates: commands (the first 8 rows of a table, then
// the rest), their help texts (alternating by row), registry items.
constexpr uint32_t kCmdColor = 132;
constexpr uint32_t kCmdColorLate = 135;
constexpr uint32_t kCmdHelpColors[] = {7, 8};
constexpr int kCmdColorRows = 8;
constexpr uint32_t kItemColor = 134;

bool starts_with(const char* s, const char* prefix) { return strncasecmp(s, prefix, strlen(prefix)) == 0; }

void add_texts(const str_array_t* texts, const char* prefix, libsh_complete_t* rec) {
    for (uint32_t i = 0; texts && i < texts->count; ++i)
        if (texts->items[i] && (!prefix || starts_with(texts->items[i], prefix)))
            libsh_complete_add(rec, texts->items[i], kItemColor, nullptr, 0);
}

// The item names of a registry (those beginning with prefix, when given).
void add_names(ptr_vector_t* libsh_state_t::*mgr, str_array_t* (*names)(ptr_vector_t*), const char* prefix,
               libsh_complete_t* rec) {
    os_mutex_guard guard(&g_libsh_lock);
    if (!(g_libsh.*mgr)) return;
    str_array_t* list = names(g_libsh.*mgr);
    add_texts(list, prefix, rec);
    str_array_free(list);
}

// The range values of a set item (those beginning with prefix, when given).
void add_range(const char* item, const char* prefix, libsh_complete_t* rec) {
    str_array_t* values;
    {
        os_mutex_guard guard(&g_libsh_lock);
        values = g_libsh.set_mgr ? dvar_mgr_range_list(g_libsh.set_mgr, item) : nullptr;
    }
    add_texts(values, prefix, rec);
    str_array_free(values);
}

void add_commands(const libsh_cmd* table, const char* prefix, libsh_complete_t* rec) {
    int row = 0;
    for (const libsh_cmd* c = table; c && c->name; ++c, ++row)
        if (starts_with(c->name, prefix))
            libsh_complete_add(rec, c->name, row < kCmdColorRows ? kCmdColor : kCmdColorLate, c->help,
                               kCmdHelpColors[row % 2]);
}

// show and call: every name after "cmd ", the names that begin with the
// second word after "cmd word".
int complete_items(ptr_vector_t* libsh_state_t::*mgr, str_array_t* (*names)(ptr_vector_t*), char** words,
                   int count, int last, libsh_complete_t* rec) {
    if (count == 1 && last == ' ') add_names(mgr, names, nullptr, rec);
    else if (count == 2 && last != ' ') add_names(mgr, names, words[1], rec);
    return 0;
}

}  // namespace

int libsh_show_complete(char** words, int count, int last, libsh_complete_t* rec) {
    return complete_items(&libsh_state_t::show_mgr, rvar_mgr_names, words, count, last, rec);
}

int libsh_call_complete(char** words, int count, int last, libsh_complete_t* rec) {
    return complete_items(&libsh_state_t::call_mgr, fvar_mgr_names, words, count, last, rec);
}

int libsh_set_complete(char** words, int count, int last, libsh_complete_t* rec) {
    const bool blank = last == ' ';
    if (count == 1 && blank) add_names(&libsh_state_t::set_mgr, dvar_mgr_names, nullptr, rec);
    else if (count == 2 && blank) add_range(words[1], nullptr, rec);
    else if (count == 2) add_names(&libsh_state_t::set_mgr, dvar_mgr_names, words[1], rec);
    else if (count == 3 && !blank) add_range(words[1], words[2], rec);
    return 0;
}

int libsh_complete(const char* line, libsh_complete_t* rec) {
    if (!line || !rec) return 0;
    std::string copy(line);
    std::vector<char*> words;
    for (char *p = copy.data(), *save = nullptr; words.size() < kMaxWords; p = nullptr) {
        char* w = strtok_r(p, " \t", &save);
        if (!w) break;
        words.push_back(w);
    }
    const int last = copy.empty() ? 0 : static_cast<unsigned char>(line[strlen(line) - 1]);
    const libsh_cmd* row = words.empty() ? nullptr : libsh_cmd_find(words[0]);
    if (!row && words.size() < 2) {
        const libsh_cmd* app;
        {
            os_mutex_guard guard(&g_libsh_lock);
            app = g_libsh.app_cmds;
        }
        add_commands(app, line, rec);
        add_commands(libsh_builtin_cmds(nullptr), line, rec);
    } else if (row && row->complete) {
        words.push_back(nullptr);
        row->complete(words.data(), static_cast<int>(words.size()) - 1, last, rec);
    }
    return 0;
}
