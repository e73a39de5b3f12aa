#pragma once
// The lines of a small kernel text file (/proc, cgroup files), read through the C library: the
// buffer is on the heap, so the reader costs a worker's small stack nothing, and it never throws.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <sys/types.h>

namespace sv_contour {

class TextLines {
public:
    explicit TextLines(const char* path) : f_(std::fopen(path, "re")) {}
    ~TextLines() {
        std::free(buf_);
        if (f_ != nullptr) std::fclose(f_);
    }
    TextLines(const TextLines&) = delete;
    TextLines& operator=(const TextLines&) = delete;

    // The next line without its newline (its characters are followed by a NUL); false at the
    // end, after a read error (a directory, say), when memory runs out and for a file that
    // cannot be opened.
    bool next(std::string_view& line) {
        if (f_ == nullptr) return false;
        const ssize_t n = getline(&buf_, &cap_, f_);
        if (n <= 0) return false;
        std::size_t len = static_cast<std::size_t>(n);
        if (buf_[len - 1] == '\n') buf_[--len] = '\0';
        line = {buf_, len};
        return true;
    }

private:
    std::FILE* f_;
    char* buf_ = nullptr;
    std::size_t cap_ = 0;
};

}  // namespace sv_contour
