// The objects of libkav1x.a: no writable data (the library keeps no state, so concurrent calls
// with their own work memory cannot meet), and no global symbol a user's own could collide
// with: each one begins with kav_ or kav1x_, or lies in the library's namespace kav1x.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run_kavp.h"

namespace {

std::string tool_output(const std::vector<std::string> &args) {
    run_opts o;
    o.program = "/usr/bin/env";
    o.stdin_devnull = true;
    const run_result r = run_kavp(args, o);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
    return r.out;
}

// Sections whose bytes a program may change: initialised and zeroed data, thread-local or not,
// and common symbols. Relocated constants (.data.rel.ro) are read-only once loaded.
bool writable_section(const std::string &name) {
    if (name.rfind(".data.rel.ro", 0) == 0) return false;
    for (const char *prefix : {".data", ".bss", ".tdata", ".tbss", "*COM*"}) {
        const std::string p = prefix;
        if (name == p || name.rfind(p + ".", 0) == 0) return true;
    }
    return false;
}

TEST(LibrarySymbols, NoSymbolInAWritableSection) {
    // Symbols, local ones included: "<value> <flags> <section>\t<size> <name>".
    std::istringstream symbols(tool_output({"objdump", "-t", KAV1X_ARCHIVE}));
    int seen = 0;
    for (std::string line; std::getline(symbols, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::istringstream head(line.substr(0, tab));
        std::vector<std::string> fields;
        for (std::string f; head >> f;) fields.push_back(f);
        if (fields.size() < 2) continue;
        seen++;
        const std::string &section = fields.back();
        const std::string name = line.substr(line.find_last_of(' ') + 1);
        if (name == section) continue;  // the section's own symbol
        EXPECT_FALSE(writable_section(section)) << name << " lies in " << section;
    }
    EXPECT_GT(seen, 20);
}

// Sections without symbols as well: every writable one is empty. Sanitizer instrumentation adds
// writable sections of its own (descriptions of globals and of checks), so only an
// uninstrumented build can tell.
TEST(LibrarySymbols, WritableSectionsAreEmpty) {
#if KAV1X_INSTRUMENTED
    GTEST_SKIP() << "a sanitizer build adds writable sections of its own";
#endif
    std::istringstream sections(tool_output({"size", "-A", KAV1X_ARCHIVE}));
    std::string member;
    for (std::string line; std::getline(sections, line);) {
        if (line.find("(ex ") != std::string::npos) member = line.substr(0, line.find(' '));
        std::istringstream in(line);
        std::string name;
        unsigned long size = 0;
        if (in >> name >> size && writable_section(name)) {
            EXPECT_EQ(size, 0u) << member << " " << name;
        }
    }
    EXPECT_FALSE(member.empty());
}

TEST(LibrarySymbols, EveryGlobalSymbolIsTheLibrarys) {
    std::istringstream in(tool_output({"nm", "-g", "--defined-only", "-C", KAV1X_ARCHIVE}));
    int globals = 0;
    for (std::string line; std::getline(in, line);) {
        // "<value> <type> <name>"; member headers and blank lines have no type column.
        std::istringstream fields(line);
        std::string value, type;
        if (!(fields >> value >> type) || type.size() != 1) continue;
        std::string name;
        std::getline(fields >> std::ws, name);
        globals++;
        const bool ours = name.rfind("kav_", 0) == 0 || name.rfind("kav1x_", 0) == 0 || name.rfind("kav1x::", 0) == 0;
        EXPECT_TRUE(ours) << type << " " << name;
    }
    EXPECT_GT(globals, 15);
}

}  // namespace
