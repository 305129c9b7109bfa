// Drives the container API the ways a program can: members written from input pushed in
// pieces of a given pattern, copied out or handed out in place, or read from a descriptor;
// containers read back from pieces or a descriptor, every status and byte recorded.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "kav1x_container.h"
#include "prng.h"

namespace api {

// The sizes input is pushed in: one size again and again, or sizes drawn at random.
struct split {
    size_t piece = 0;   // 0: the whole buffer at once
    uint64_t seed = 0;  // non-zero: random sizes from 1 to `piece`
    std::string what() const {
        if (piece == 0) return "whole";
        return (seed != 0 ? "random up to " : "pieces of ") + std::to_string(piece);
    }
};

struct chopper {
    split s;
    prng r{s.seed};
    size_t next(size_t left) {
        size_t n = s.piece == 0 ? left : (s.seed != 0 ? 1 + r.next() % s.piece : s.piece);
        return n < left ? n : left;
    }
};

// How a writer's output is taken.
enum class write_way { copy, view, fd, one_shot };

inline const char *name_of(write_way w) {
    switch (w) {
        case write_way::copy:
            return "kav_write";
        case write_way::view:
            return "kav_write_view";
        case write_way::fd:
            return "kav_writer_set_fd";
        case write_way::one_shot:
            return "kav_compress";
    }
    return "?";
}

// A descriptor on a copy of `data`: an unlinked temporary file, at offset 0.
inline int temp_fd(const std::string &data) {
    char path[] = "/tmp/kav_api_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    unlink(path);
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) {
            close(fd);
            return -1;
        }
        off += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

struct written {
    kav_status status = KAV_S_OK;  // KAV_S_OK when every member was made
    std::string bytes;
};

// Writes one member per input with `m[i]` through the way `way`, input pushed as `sp` says
// (out pieces of `out_piece` bytes for kav_write, 0: as large as needed).
inline written write_members(const kav_writer_settings &s, const std::vector<kav_member_info> &m,
                             const std::vector<std::string> &inputs, write_way way, split sp = {},
                             size_t out_piece = 0) {
    written w;
    if (way == write_way::one_shot) {
        for (size_t i = 0; i < inputs.size(); i++) {
            std::string out(kav_compress_bound(inputs[i].size(), m[i].name ? strlen(m[i].name) : 0), '\0');
            size_t n = 0;
            w.status = kav_compress(&s, &m[i], inputs[i].data(), inputs[i].size(), out.data(), out.size(), &n);
            if (w.status != KAV_S_OK) return w;
            w.bytes.append(out, 0, n);
        }
        return w;
    }
    kav_writer *k = nullptr;
    w.status = kav_writer_create(&s, &k);
    if (w.status != KAV_S_OK) return w;
    for (size_t i = 0; i < inputs.size() && w.status == KAV_S_OK; i++) {
        int fd = -1;
        if (way == write_way::fd) {
            fd = temp_fd(inputs[i]);
            if (kav_writer_set_fd(k, fd) != KAV_S_OK) w.status = KAV_S_BAD_ARGUMENT;
        } else {
            (void)kav_writer_set_fd(k, -1);
        }
        if (w.status == KAV_S_OK) w.status = kav_writer_begin(k, &m[i]);
        chopper c{sp};
        size_t at = 0;
        kav_in in{inputs[i].data(), 0, 0};
        for (int guard = 0; w.status == KAV_S_OK && guard < 100000000; guard++) {
            bool end = false;
            kav_in *inp = nullptr;
            if (way != write_way::fd) {
                if (in.pos == in.size && at < inputs[i].size()) {
                    size_t n = c.next(inputs[i].size() - at);
                    in = kav_in{inputs[i].data() + at, n, 0};
                    at += n;
                }
                end = at == inputs[i].size();
                inp = &in;
            }
            kav_status r;
            if (way == write_way::copy) {
                std::string buf(out_piece != 0 ? out_piece : 1 << 20, '\0');
                kav_out out{buf.data(), buf.size(), 0};
                r = kav_write(k, &out, inp, end ? 1 : 0);
                w.bytes.append(buf, 0, out.pos);
            } else {
                const void *p = nullptr;
                size_t n = 0;
                r = kav_write_view(k, inp, end ? 1 : 0, &p, &n);
                if (n > 0) w.bytes.append(static_cast<const char *>(p), n);
            }
            if (r == KAV_S_MEMBER_END) break;
            if (r != KAV_S_OK) w.status = r;
        }
        if (fd >= 0) close(fd);
    }
    kav_writer_free(k);
    return w;
}

// One status the reader gave, with the bytes given out before it since the last status.
struct event {
    kav_status status;
    std::string before;  // decoded bytes given out since the previous event
    bool operator==(const event &) const = default;
};

inline void PrintTo(const event &e, std::ostream *os) {
    *os << e.status << " (" << kav_status_message(e.status) << ") after " << e.before.size() << " bytes";
}

inline std::string describe(const std::vector<event> &ev) {
    std::string s;
    for (const event &e : ev) s += std::to_string(e.status) + "(" + std::to_string(e.before.size()) + ") ";
    return s;
}

// How a reader takes its input and gives its output.
enum class read_way { copy, view, fd };

struct read_opts {
    kav_reader_settings settings{KAV_READ_DECODE, 1, 0, 1};
    read_way way = read_way::copy;
    split sp{};
    size_t out_piece = 0;  // kav_read's room per call; 0: 1 MiB
    int fd = -1;           // read_way::fd: this descriptor instead of a copy of the input
    bool may_seek = true;
    // Called after every status with the reader; returns false to stop reading.
    std::function<bool(kav_reader *, kav_status)> on_status{};
};

struct read_log {
    std::vector<event> events;  // every status but KAV_S_OK and KAV_S_BLOCK, in order
    std::string data;           // every decoded byte
    kav_status last = KAV_S_OK;
    int sys_errno = 0;
    std::vector<kav_header> headers;  // at each KAV_S_HEADER
    std::vector<kav_counts> counts;   // at each KAV_S_MEMBER_END
};

inline bool ends_reading(kav_status s) {
    return s < 0 || s == KAV_S_END || s == KAV_S_END_TRAILING_ZEROS || s == KAV_S_END_TRAILING_GARBAGE;
}

// Reads the whole container `c` and records what the reader says.
inline read_log read_all(const std::string &c, const read_opts &o) {
    read_log log;
    kav_reader *r = nullptr;
    kav_status st = kav_reader_create(&o.settings, &r);
    if (st != KAV_S_OK) {
        log.events.push_back({st, ""});
        log.last = st;
        return log;
    }
    int fd = -1;
    if (o.way == read_way::fd) {
        fd = o.fd >= 0 ? o.fd : temp_fd(c);
        (void)kav_reader_set_fd(r, fd, o.may_seek ? 1 : 0);
    }
    chopper ch{o.sp};
    size_t at = 0;
    kav_in in{c.data(), 0, 0};
    std::string pending;
    std::string buf(o.out_piece != 0 ? o.out_piece : 1 << 20, '\0');
    for (long guard = 0; guard < 400000000; guard++) {
        bool end = true;
        kav_in *inp = nullptr;
        if (o.way != read_way::fd) {
            if (in.pos == in.size && at < c.size()) {
                size_t n = ch.next(c.size() - at);
                in = kav_in{c.data() + at, n, 0};
                at += n;
            }
            end = at == c.size();
            inp = &in;
        }
        bool had_room = true;
        if (o.way == read_way::view) {
            const void *p = nullptr;
            size_t n = 0;
            st = kav_read_view(r, inp, end ? 1 : 0, &p, &n);
            if (st == KAV_S_BLOCK) {
                pending.append(static_cast<const char *>(p), n);
                continue;
            }
        } else {
            kav_out out{buf.data(), buf.size(), 0};
            st = kav_read(r, o.settings.mode == KAV_READ_DECODE ? &out : nullptr, inp, end ? 1 : 0);
            pending.append(buf, 0, out.pos);
            had_room = out.pos < out.size;
        }
        if (st == KAV_S_OK) {
            // Asking for input when all was given, or for room it had, is being stuck.
            const bool all_given = o.way == read_way::fd || (end && in.pos == in.size);
            if (all_given && had_room) {
                log.events.push_back({KAV_S_BAD_ARGUMENT, pending});
                break;
            }
            continue;
        }
        log.events.push_back({st, pending});
        log.data += pending;
        pending.clear();
        if (st == KAV_S_HEADER) log.headers.push_back(*kav_reader_header(r));
        if (st == KAV_S_MEMBER_END) {
            kav_counts k;
            kav_reader_counts(r, &k);
            log.counts.push_back(k);
        }
        log.last = st;
        if (o.on_status && !o.on_status(r, st)) break;
        if (ends_reading(st)) break;
    }
    log.sys_errno = kav_reader_errno(r);
    kav_reader_free(r);
    if (fd >= 0 && o.fd < 0) close(fd);
    return log;
}

}  // namespace api
