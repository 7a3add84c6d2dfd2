// The web console's built-in page and icon, embedded at build time from
// web_console.html and the PNG that make_icon.py draws. Each array ends with
// one zero byte that the size does not count.
#pragma once

#include <cstddef>

extern const unsigned char g_dbg_page[];
extern const size_t g_dbg_page_size;
extern const unsigned char g_dbg_icon[];
extern const size_t g_dbg_icon_size;
