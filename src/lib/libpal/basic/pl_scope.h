// What a function took is given back on every way out, a thrown
// std::bad_alloc included: a clean-up run at the end of its scope unless
// the function hands what it took over first (dismiss).
#pragma once

#include <utility>

template <typename F>
class pl_scope_exit {
public:
    explicit pl_scope_exit(F f) : f_(std::move(f)) {}
    ~pl_scope_exit() {
        if (armed_) f_();
    }
    pl_scope_exit(const pl_scope_exit&) = delete;
    pl_scope_exit& operator=(const pl_scope_exit&) = delete;
    // What was taken is the caller's now: nothing is given back.
    void dismiss() { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};
