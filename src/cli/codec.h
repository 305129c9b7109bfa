// The run's codec: the level digits, and the container contexts that the chosen
// command needs, made once the options are fixed and kept to the end of the run.
#pragma once

#include "io/file_rec.h"
#include "kav1x_container.h"

struct run_settings;
struct run_record;

// The contexts of a run: one thread, made at the start, and the one with workers, made for
// the first member that can use them.
struct run_contexts {
    int workers = 1;
    kav_writer *writer = nullptr, *writer_n = nullptr;
    kav_reader *reader = nullptr, *reader_n = nullptr;
    bool n_failed = false;  // the workers' context could not be had: one thread to the end
};

// Method and level from a level digit (method number 0 only): 0, or -1 when refused.
[[nodiscard]] int set_method(run_settings &s, int m, int d);

// The settings the run's contexts are made with, for `workers` workers.
[[nodiscard]] kav_writer_settings run_writer_settings(const run_settings &s, int workers);
[[nodiscard]] kav_reader_settings run_reader_settings(const run_settings &s, int workers);

// The one-thread context of the command (compressing: a writer; decoding, testing and the
// listings: a reader), made before the first file; false when memory is short.
[[nodiscard]] bool codec_enter(run_record &r);
// Frees every context of the run.
void codec_leave(run_record &r);

// The writer for the member about to be compressed from `in`, reading its descriptor: the
// one with workers (made the first time a member can use it), or the one-thread writer for a
// run of one worker, an input with at most one block, or workers that could not be had.
[[nodiscard]] kav_writer *member_writer(run_record &r, const file_rec *in);
// The reader for the container on `in`, just opened: chosen as the writer is, at the start
// of the container, and set to read its descriptor from the first member on.
[[nodiscard]] kav_reader *container_reader(run_record &r, const file_rec *in);
