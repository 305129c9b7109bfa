// Installing: the installed tree, programs built against the installed
// library (pkg-config and CMake), its exported symbols, and the man page and
// completion agreeing with the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "run_kavp.h"
#include "scratch_files.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> words(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The functions a C header declares with the library's prefixes.
std::vector<std::string> declared_functions(const std::string &header) {
    std::vector<std::string> out;
    auto ident = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t i = 0; i < header.size(); i++) {
        if ((i > 0 && ident(header[i - 1])) ||
            (header.compare(i, 4, "kav_") != 0 && header.compare(i, 6, "kav1x_") != 0))
            continue;
        size_t end = i;
        while (end < header.size() && ident(header[end])) end++;
        size_t next = end;
        while (next < header.size() && header[next] == ' ') next++;
        if (next < header.size() && header[next] == '(') out.push_back(header.substr(i, end - i));
        i = end;
    }
    return out;
}

// Runs a tool with a clean environment as far as installing and finding
// packages go.
run_result tool(const std::string &program, const std::vector<std::string> &args, const std::string &cwd = {},
                std::vector<std::pair<std::string, std::string>> env = {}) {
    run_opts o;
    o.program = program;
    o.cwd = cwd;
    o.stdin_devnull = true;
    o.env_unset = {"DESTDIR", "PKG_CONFIG_PATH", "CMAKE_PREFIX_PATH", "MAKEFLAGS", "CFLAGS", "LDFLAGS"};
    o.env_set = std::move(env);
    o.timeout_ms = 240000;
    return run_kavp(args, o);
}

// A user of the library: packs a buffer with the fast compressor, unpacks it
// with the checking decoder and compares; then makes a .kav of it with the
// container calls (two workers), reads it back streaming and compares again.
const char *CONSUMER_C = R"(#include <kav1x.h>
#include <kav1x_container.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void) {
    static uint8_t in[10000], packed[KAV1X_MAX_COMPRESSED_SIZE(10000)], out[10000];
    static uint8_t wrk[KAV1X_1_MEM_COMPRESS];
    uint32_t packed_len = sizeof packed, out_len = sizeof out;
    for (unsigned i = 0; i < sizeof in; i++) in[i] = (uint8_t)("installed "[i % 10]);
    if (kav_init(KAV_VERSION, -1, -1, -1, -1, -1, -1, -1, -1, -1) != KAV_E_OK) return 1;
    if (kav1x_1_compress(in, sizeof in, packed, &packed_len, wrk) != KAV_E_OK) return 2;
    if (kav1x_decompress_safe(packed, packed_len, out, &out_len, NULL) != KAV_E_OK) return 3;
    if (out_len != sizeof in || memcmp(in, out, sizeof in) != 0) return 4;

    kav_writer_settings ws = {9, 0, KAV_CHECK_DATA, 0, 2};
    kav_member_info m = {"installed.txt", 0100644, 1000000000, 0};
    size_t cap = (size_t)kav_compress_bound(sizeof in, strlen(m.name)), kav_len = 0;
    uint8_t *kav = malloc(cap);
    if (kav == NULL || kav_compress(&ws, &m, in, sizeof in, kav, cap, &kav_len) != KAV_S_OK) return 5;
    kav_reader_settings rs = {KAV_READ_DECODE, 1, 0, 2};
    kav_reader *r;
    if (kav_reader_create(&rs, &r) != KAV_S_OK) return 6;
    kav_in src = {kav, kav_len, 0};
    kav_out dst = {out, sizeof out, 0};
    kav_status st;
    while ((st = kav_read(r, &dst, &src, 1)) != KAV_S_END) {
        if (st == KAV_S_HEADER && strcmp(kav_reader_header(r)->name, "installed.txt") != 0) return 7;
        if (st < 0 || (st == KAV_S_OK && dst.pos == dst.size)) return 8;
    }
    kav_reader_free(r);
    free(kav);
    if (dst.pos != sizeof in || memcmp(in, out, sizeof in) != 0) return 9;
    printf("%s %u->%u %08x kav %u\n", kav_version_string(), (unsigned)sizeof in, (unsigned)packed_len,
           (unsigned)kav_adler32(1, out, out_len), (unsigned)kav_len);
    return 0;
}
)";

const char *CONSUMER_CMAKE = R"(cmake_minimum_required(VERSION 3.16)
project(consumer C)
find_package(kav1x 2 REQUIRED)
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE kav1x::kav1x)
)";

// Installs of this build tree are taken one at a time: each one rewrites
// install_manifest.txt and the pkg-config files in the build tree.
struct install_lock {
    int fd;
    install_lock() : fd(open(KAVP_BUILD_DIR "/install-test.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0644)) {
        if (fd >= 0) flock(fd, LOCK_EX);
    }
    install_lock(const install_lock &) = delete;
    install_lock &operator=(const install_lock &) = delete;
    ~install_lock() {
        if (fd >= 0) close(fd);
    }
};

// A pkg-config command of the README: the query between $( and ), and
// whether the README says it links libkav1x.a.
struct readme_pc_command {
    std::vector<std::string> query;
    bool archive;
};

std::vector<readme_pc_command> readme_pc_commands() {
    std::vector<readme_pc_command> out;
    const std::string start = "cc -o demo demo.c $(";
    std::istringstream in(read_whole(KAVP_SOURCE_DIR "/README.md"));
    for (std::string line; std::getline(in, line);) {
        const size_t close = line.find(')');
        const size_t comment = line.find('#', close == std::string::npos ? 0 : close);
        if (line.rfind(start, 0) != 0 || close == std::string::npos || comment == std::string::npos) continue;
        out.push_back({words(line.substr(start.size(), close - start.size())),
                       line.find("libkav1x.a", comment) != std::string::npos});
    }
    return out;
}

class Install : public ::testing::Test {
  protected:
    scratch_dir prefix_dir, work_dir;
    std::string prefix = prefix_dir.path, work = work_dir.path, lib, manifest;
    void SetUp() override {
        ASSERT_FALSE(prefix.empty());
        ASSERT_FALSE(work.empty());
        lib = prefix + "/" + KAVP_INSTALL_LIBDIR;
    }
    std::string at(const char *dir, const std::string &name) const { return prefix + "/" + dir + "/" + name; }

    // Installs the build tree under `prefix`; `manifest` gets the list of
    // installed files the install wrote.
    void install_tree() {
        install_lock lock;
        ASSERT_GE(lock.fd, 0);
        run_result r = tool(KAVP_CMAKE, {"--install", KAVP_BUILD_DIR, "--prefix", prefix});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        manifest = read_whole(KAVP_BUILD_DIR "/install_manifest.txt");
    }

    // Builds the library user `name` with the compiler flags pkg-config
    // gives for `query`, as the README's command does.
    void build_with_pkg_config(const std::vector<std::string> &query, const std::string &name) {
        put_file(work + "/consumer.c", CONSUMER_C);
        run_result r = tool("/usr/bin/env", query, work, {{"PKG_CONFIG_LIBDIR", lib + "/pkgconfig"}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> args = words(KAVP_C_FLAGS);
        args.insert(args.end(), {"-o", name, "consumer.c"});
        for (const std::string &w : words(r.out)) args.push_back(w);
        for (const std::string &w : words(KAVP_LD_FLAGS)) args.push_back(w);
        r = tool(KAVP_CC, args, work);
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// One install, then everything that uses it.
TEST_F(Install, InstallAndBuildAgainstIt) {
    ASSERT_NO_FATAL_FAILURE(install_tree());
    run_result r;
    for (const std::string &path :
         {at(KAVP_INSTALL_BINDIR, "kavp"), at(KAVP_INSTALL_INCLUDEDIR, "kav1x.h"),
          at(KAVP_INSTALL_INCLUDEDIR, "kav1x_container.h"), lib + "/libkav1x.a",
          lib + "/pkgconfig/kav1x.pc", lib + "/pkgconfig/kav1x-static.pc", lib + "/cmake/kav1x/kav1xConfig.cmake",
          lib + "/cmake/kav1x/kav1xConfigVersion.cmake", at(KAVP_INSTALL_MANDIR, "man1/kavp.1"),
          at(KAVP_INSTALL_DATADIR, "bash-completion/completions/kavp")})
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
    for (const auto &[link, target] : {std::pair{at(KAVP_INSTALL_BINDIR, "unkavp"), "kavp"},
                                       {lib + "/libkav1x.so", "libkav1x.so.2"},
                                       {at(KAVP_INSTALL_MANDIR, "man1/unkavp.1"), "kavp.1"},
                                       {at(KAVP_INSTALL_DATADIR, "bash-completion/completions/unkavp"), "kavp"}}) {
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(link, ec).string(), target) << link;
    }
    // The soname names the major version; the real file carries the full one.
    EXPECT_TRUE(fs::is_symlink(lib + "/libkav1x.so.2"));
    EXPECT_TRUE(fs::is_regular_file(fs::canonical(lib + "/libkav1x.so.2")));

    // The installed unkavp decompresses what the installed kavp made.
    put_file(work + "/note.txt", "installed and working\n");
    r = run_kavp({"note.txt"}, {.stdin_devnull = true, .cwd = work, .program = at(KAVP_INSTALL_BINDIR, "kavp")});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::remove(work + "/note.txt");
    r = run_kavp({"note.txt.kav"}, {.stdin_devnull = true, .cwd = work, .program = at(KAVP_INSTALL_BINDIR, "unkavp")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_whole(work + "/note.txt"), "installed and working\n");

    // The README's pkg-config commands, shared and static.
    const std::vector<readme_pc_command> commands = readme_pc_commands();
    ASSERT_EQ(commands.size(), 2u);
    std::string expected_line;
    for (const readme_pc_command &c : commands) {
        const std::string name = c.archive ? "consumer_static" : "consumer_pc";
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(build_with_pkg_config(c.query, name));
        r = tool(work + "/" + name, {}, work, {{"LD_LIBRARY_PATH", lib}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.substr(0, 12), "2.02 10000->") << r.out;
        if (expected_line.empty()) expected_line = r.out;
        EXPECT_EQ(r.out, expected_line);
    }

    // CMake: find_package(kav1x) and kav1x::kav1x.
    put_file(work + "/CMakeLists.txt", CONSUMER_CMAKE);
    r = tool(KAVP_CMAKE,
             {"-S", work, "-B", work + "/build", "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" KAVP_CC,
              "-DCMAKE_C_FLAGS=" KAVP_C_FLAGS, "-DCMAKE_EXE_LINKER_FLAGS=" KAVP_LD_FLAGS},
             work);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = tool(KAVP_CMAKE, {"--build", work + "/build"}, work);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    r = tool(work + "/build/consumer", {}, work);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected_line);

    // The shared library exports exactly the functions its header declares.
    r = tool("/usr/bin/env", {"nm", "-D", "--defined-only", lib + "/libkav1x.so"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> exported;
    for (std::istringstream in(r.out); in;) {
        std::string line;
        if (!std::getline(in, line) || line.empty()) continue;
        std::vector<std::string> f = words(line);
        ASSERT_GE(f.size(), 2u) << line;
        if (f[f.size() - 2] == "A") continue;  // the symbol version node itself
        exported.insert(f.back().substr(0, f.back().find('@')));
    }
    std::set<std::string> declared;
    for (const char *header : {"kav1x.h", "kav1x_container.h"}) {
        const std::vector<std::string> names = declared_functions(read_whole(at(KAVP_INSTALL_INCLUDEDIR, header)));
        EXPECT_GE(names.size(), 15u) << header;
        declared.insert(names.begin(), names.end());
    }
    for (const std::string &fn : declared) EXPECT_EQ(exported.count(fn), 1u) << fn << " is declared but not exported";
    for (const std::string &fn : exported) EXPECT_EQ(declared.count(fn), 1u) << fn << " is exported but not declared";
    EXPECT_GE(declared.size(), 50u);
}

// The README's static command links libkav1x.a in: the program needs no
// libkav1x.so and runs with none left on the machine.
TEST_F(Install, StaticPkgConfigBuildNeedsNoSharedLibrary) {
    ASSERT_NO_FATAL_FAILURE(install_tree());
    std::vector<readme_pc_command> commands = readme_pc_commands();
    auto c = std::find_if(commands.begin(), commands.end(), [](const readme_pc_command &x) { return x.archive; });
    ASSERT_NE(c, commands.end()) << "the README shows no command for libkav1x.a";
    ASSERT_NO_FATAL_FAILURE(build_with_pkg_config(c->query, "consumer_static"));

    run_result r = tool("/usr/bin/env", {"readelf", "-d", work + "/consumer_static"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("libkav1x"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(prefix), std::string::npos) << "no run path into the prefix: " << r.out;
    int removed = 0;
    for (const auto &e : fs::directory_iterator(lib))
        if (e.path().filename().string().rfind("libkav1x.so", 0) == 0) removed += fs::remove(e.path()) ? 1 : 0;
    EXPECT_GE(removed, 2);
    r = tool(work + "/consumer_static", {}, work, {{"LD_LIBRARY_PATH", ""}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 12), "2.02 10000->") << r.out;
}

// install_manifest.txt lists every installed file, links included, so that
// removing what it lists (the usual uninstall) leaves only empty directories.
TEST_F(Install, ManifestListsEveryInstalledFile) {
    ASSERT_NO_FATAL_FAILURE(install_tree());
    std::set<std::string> listed;
    std::istringstream in(manifest);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) listed.insert(line);
    std::set<std::string> present;
    for (const auto &e : fs::recursive_directory_iterator(prefix))
        if (e.symlink_status().type() != fs::file_type::directory) present.insert(e.path().string());
    EXPECT_EQ(present, listed);
    EXPECT_EQ(present.count(at(KAVP_INSTALL_BINDIR, "unkavp")), 1u);

    put_file(work + "/install_manifest.txt", manifest);
    run_result r = tool("/bin/sh", {"-c", "xargs rm < install_manifest.txt"}, work);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &e : fs::recursive_directory_iterator(prefix))
        EXPECT_EQ(e.symlink_status().type(), fs::file_type::directory) << e.path() << " is left after the uninstall";
}

// A machine without GoogleTest configures (and so builds and installs the
// program) with a message saying what to install; asking for the tests
// there is an error.
TEST(Configure, WithoutGoogleTestLeavesTheTestsOut) {
    struct configure_case {
        const char *tests;  // KAVP_TESTS, or null for the default
        int status;
    };
    for (const configure_case &c : {configure_case{nullptr, 0}, configure_case{"ON", 1}}) {
        SCOPED_TRACE(c.tests != nullptr ? c.tests : "default");
        scratch_dir build;
        ASSERT_FALSE(build.path.empty());
        std::vector<std::string> args = {"-S",
                                         KAVP_SOURCE_DIR,
                                         "-B",
                                         build.path,
                                         "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON",
                                         "-DCMAKE_C_COMPILER=" KAVP_CC,
                                         "-DCMAKE_CXX_COMPILER=" KAVP_CXX};
        if (c.tests != nullptr) args.push_back(std::string("-DKAVP_TESTS=") + c.tests);
        run_result r = tool(KAVP_CMAKE, args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 0) {
            // CMake wraps the message: compare it word by word.
            std::string said;
            for (const std::string &w : words(r.err)) said += w + " ";
            EXPECT_NE(said.find("GoogleTest not found: the tests are not built. Install it (Debian: apt-get install "
                                "libgtest-dev libgmock-dev)"),
                      std::string::npos)
                << r.err;
        }
    }
}

// ---------------------------------------------------------------------------
// The man page against the program.

struct man_option {
    std::string text;       // as typed: -o, --output=, -p
    std::string arg;        // the placeholder, empty for none
    bool attached = false;  // -pdir, --output=file
};

// Options are the bold words of the tagged paragraphs of the COMMANDS and
// OPTIONS sections, each with the italic placeholder that follows it.
std::vector<man_option> man_options(const std::string &page) {
    std::vector<man_option> out;
    std::istringstream in(page);
    std::string line, section;
    bool tagged = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) section = line.substr(4);
        if (line == ".TP") {
            tagged = true;
            continue;
        }
        if (tagged && (section == "COMMANDS" || section == "OPTIONS")) {
            std::string plain;
            for (size_t i = 0; i < line.size(); i++) {
                if (line.compare(i, 2, "\\-") == 0) i++;
                plain += line[i];
            }
            for (size_t at = plain.find("\\fB"); at != std::string::npos; at = plain.find("\\fB", at)) {
                size_t end = plain.find("\\fR", at);
                if (end == std::string::npos) break;
                man_option o;
                o.text = plain.substr(at + 3, end - at - 3);
                size_t p = end + 3;
                at = p;
                if (o.text.empty() || o.text[0] != '-') continue;
                if (plain.compare(p, 1, "[") == 0) p++;
                if (plain.compare(p, 1, "=") == 0) {
                    o.text += "=";
                    p++;
                }
                bool space = plain.compare(p, 1, " ") == 0;
                if (space) p++;
                size_t arg_end = plain.find("\\fR", p);
                if (plain.compare(p, 3, "\\fI") == 0 && arg_end != std::string::npos) {
                    o.arg = plain.substr(p + 3, arg_end - p - 3);
                    o.attached = !space;
                }
                out.push_back(o);
            }
        }
        tagged = false;
    }
    return out;
}

std::string option_name(const std::string &text) {
    return text.substr(0, text.find('='));
}

TEST(ManPage, DocumentsEveryOptionOfTheHelpScreen) {
    run_result r = run_kavp({"--help"}, {.stdin_devnull = true});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> help;
    // The usage line's clusters, then the first word of each column.
    size_t usage = r.out.find("Usage: ");
    ASSERT_NE(usage, std::string::npos) << r.out;
    std::string usage_line = r.out.substr(usage, r.out.find('\n', usage) - usage);
    for (size_t at = usage_line.find("[-"); at != std::string::npos; at = usage_line.find("[-", at + 1))
        for (size_t i = at + 2; i < usage_line.size() && usage_line[i] != ' ' && usage_line[i] != ']'; i++)
            help.insert(std::string("-") + usage_line[i]);
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        for (size_t i = 0; i + 1 < line.size(); i++) {
            bool starts_column = i == 0 || (i >= 2 && line[i - 1] == ' ' && line[i - 2] == ' ');
            if (line[i] == '-' && starts_column &&
                (isalnum(static_cast<unsigned char>(line[i + 1])) || line[i + 1] == '?'))
                help.insert(line.substr(i, 2));
        }
    }
    ASSERT_GE(help.size(), 20u);

    std::set<std::string> man;
    for (const man_option &o : man_options(read_whole(KAVP_SOURCE_DIR "/docs/kavp.1"))) man.insert(option_name(o.text));
    for (const std::string &o : help) EXPECT_EQ(man.count(o), 1u) << o << " is on the help screen, not in the man page";
}

// Every option the man page documents is one the program takes.
TEST(ManPage, EveryDocumentedOptionIsAccepted) {
    std::vector<man_option> options = man_options(read_whole(KAVP_SOURCE_DIR "/docs/kavp.1"));
    ASSERT_GE(options.size(), 50u);
    scratch_dir scratch;
    const std::string dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    // A valid value for each placeholder.
    auto sample = [](const std::string &arg) -> std::string {
        if (arg == "file") return "out.kav";
        if (arg == "dir") return ".";
        if (arg == "suffix") return "foo";
        if (arg == "flags") return "FGQ";
        if (arg == "n") return "4";
        return "";
    };
    for (const man_option &o : options) {
        if (o.text == "--help" || o.text == "--version") continue;  // they print and end before any parsing
        std::vector<std::string> args;
        std::string value = sample(o.arg);
        if (!o.arg.empty()) {
            ASSERT_FALSE(value.empty()) << "no sample value for " << o.arg;
        }
        if (o.arg.empty())
            args = {o.text};
        else if (o.attached)
            args = {o.text + value};
        else
            args = {o.text, value};
        SCOPED_TRACE(args[0]);
        run_result r = run_kavp(args, {.stdin_devnull = true, .cwd = dir});
        for (const char *refusal : {"illegal option", "unrecognized option", "is ambiguous", "requires an argument",
                                    "doesn't allow an argument", ": invalid "})
            EXPECT_EQ(r.err.find(refusal), std::string::npos) << r.err;
        EXPECT_GE(r.status, 0);
    }
}

}  // namespace
