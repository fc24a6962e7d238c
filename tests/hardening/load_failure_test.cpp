// Every host operation a load makes can fail: for each module and each way of
// loading it, the load is repeated with a failure injected at every call in
// turn. Each must fail with the host's code and leave the host exactly as it
// was, beside a module that was loaded and wired before; then the same load
// must succeed.
#include <gtest/gtest.h>

#include <elf.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"

using halhost::Kind;
using halhost::LoadError;
using halhost::Op;
using Names = std::vector<std::string>;

namespace {

// One module with the ways to load it. The objects below are built in the order they are written,
// so the parameter lists must stand before the table that copies them.
struct ModuleCase {
    const char *module;
    std::vector<Names> loads; // parameter lists, each swept on its own
};

const Names plain{};
// Three instances, so that a failure can strike when earlier instances are already complete.
// Loading by name makes the same number along the other way of naming them.
const Names three_by_count{"count=3"};
const Names three_by_name{"names=first,second,third"};

// headxform takes no module parameters.
const ModuleCase modules[] = {
    {"swingatc", {plain, three_by_count, three_by_name}},
    {"quadrange", {plain, three_by_count, three_by_name}},
    {"quadneutral", {plain, three_by_count, three_by_name}},
    {"duorange", {plain, three_by_count, three_by_name}},
    {"duorient", {plain, three_by_count, three_by_name}},
    {"halt_keeper", {plain, three_by_count, three_by_name}},
    {"faultpopup", {plain, three_by_count, three_by_name}},
    {"headxform", {plain}},
};

void PrintTo(const ModuleCase &c, std::ostream *os) { *os << c.module; }

// A distinct code per operation, so that a code passed on from the wrong
// call shows. hal_malloc fails by returning no memory: the module's -12.
int code_for(Op op)
{
    // No default case, so a compiler that checks switches over enums can point out an operation
    // added later. The return below is for a value outside the enum.
    switch (op) {
    case Op::hal_init: return -5;
    case Op::hal_malloc: return -12;
    case Op::hal_pin_new: return -16;
    case Op::hal_param_new: return -19;
    case Op::hal_export_funct: return -28;
    }
    return -1;
}

// The order is shared with Snapshot::names and with the labels that operator<< prints; a kind
// added here needs a label at the same place there.
constexpr Kind kinds[] = {Kind::Comp, Kind::Pin, Kind::Param, Kind::Funct, Kind::Signal, Kind::Thread};

// Everything a person could find in the host.
struct Snapshot {
    // Whole lists of names, not counts: an object left behind under another name shows even when
    // the number agrees.
    std::array<Names, std::size(kinds)> names;
    Names modules;
    std::size_t arena_used;

    static Snapshot of(const halhost::Host &host)
    {
        Snapshot s;
        for (std::size_t i = 0; i < std::size(kinds); ++i)
            s.names[i] = host.list(kinds[i]);
        s.modules = host.modules();
        // Memory has no name to list, so a block that a failed load kept would show only here.
        s.arena_used = host.arena_used();
        return s;
    }
    // The defaulted comparison covers each member, so a new field takes part without a change
    // here. The lists compare in order as well.
    bool operator==(const Snapshot &) const = default;
};

// Prints sizes only. Two snapshots that differ in a name but not in number print alike in a
// failure message.
std::ostream &operator<<(std::ostream &os, const Snapshot &s)
{
    const char *labels[] = {"comp", "pin", "param", "funct", "sig", "thread"};
    for (std::size_t i = 0; i < std::size(kinds); ++i)
        os << labels[i] << ": " << s.names[i].size() << " ";
    os << "modules: " << s.modules.size() << " arena: " << s.arena_used;
    return os;
}

std::string describe(const Names &params)
{
    if (params.empty())
        return "no parameter";
    std::string out;
    for (const auto &p : params)
        out += (out.empty() ? "" : " ") + p;
    return out;
}

} // namespace

class LoadFailureTest : public HostTest, public ::testing::WithParamInterface<ModuleCase> {
protected:
    // Another module, loaded and wired before, that a failed load must not touch.
    void load_bystander(const std::string &module)
    {
        // The bystander must be a different module from the one under test, because a second load
        // of the same one is refused. It is halt_keeper except when that is the module being
        // swept.
        const bool latch = module != "halt_keeper";
        load(latch ? "halt_keeper" : "faultpopup");
        // With a thread, a linked signal and an added function, the snapshot also holds objects
        // that do not come from loading a module, and damage to them would show.
        host.newthread("bystander", 1000000, true);
        if (latch) {
            host.net("estop-ok", {"halt-keeper.0.ok-in"});
            host.addf("halt-keeper.0", "bystander");
        } else {
            host.net("drive-fault", {"faultpopup.0.in"});
            host.addf("faultpopup.0", "bystander");
        }
    }

    // The operations a successful load calls, in order.
    std::vector<Op> operations_of(const std::string &module, const Names &params)
    {
        // The trace spans the load alone, and the list is copied before the unload. The sweep
        // relies on the same parameters giving the same sequence of calls each time.
        host.trace(true);
        load(module, params);
        std::vector<Op> ops = host.traced();
        host.trace(false);
        host.unload(module);
        return ops;
    }

    // Fails call n (1-based) of the load's operations and checks what is left.
    void fail_at(const std::string &module, const Names &params, const std::vector<Op> &ops, std::size_t n,
                 const Snapshot &before)
    {
        const Op op = ops[n - 1];
        long nth = 0;
        // The injection counts per operation, not over all calls. If the load calls hal_init,
        // hal_malloc, hal_pin_new, hal_pin_new, then n = 4 means hal_pin_new with nth = 2.
        for (std::size_t i = 0; i < n; ++i)
            nth += ops[i] == op;
        SCOPED_TRACE("call " + std::to_string(n) + ": " + halhost::op_name(op) + " #" + std::to_string(nth));

        host.inject(op, nth, code_for(op));
        try {
            load(module, params);
            ADD_FAILURE() << "the load succeeded";
            // Only reached when the injected failure went unnoticed. The module is removed so that
            // the next load is not refused as a second one.
            host.unload(module);
        } catch (const LoadError &e) {
            // The code differs from one operation to the next, so this also shows that the failure
            // came from the call that was meant. An exception of another type is not caught and
            // fails the test.
            EXPECT_EQ(e.code(), code_for(op));
        }
        // Cleared before anything else is loaded: an injection that was never reached would
        // otherwise strike the good load that follows.
        host.inject_clear();
        EXPECT_EQ(Snapshot::of(host), before);
    }
};

TEST_P(LoadFailureTest, EveryHostCallFailsCleanly)
{
    const ModuleCase &c = GetParam();
    load_bystander(c.module);
    // Taken once, with the bystander in place and the module under test absent. Every failed load
    // and every unload in the sweep must lead back to this state.
    const Snapshot before = Snapshot::of(host);

    std::ostringstream line;
    line << c.module << ":";
    std::size_t swept = 0;
    for (const Names &params : c.loads) {
        SCOPED_TRACE(describe(params));
        const std::vector<Op> ops = operations_of(c.module, params);
        // With no calls recorded the sweep would run zero times and pass. hal_init must be first,
        // so that n = 1 is the failure before the module owns anything.
        ASSERT_FALSE(ops.empty());
        ASSERT_EQ(ops.front(), Op::hal_init);

        // The objects a good load makes, to compare the load after each failure with.
        load(c.module, params);
        const Snapshot loaded = Snapshot::of(host);
        host.unload(c.module);
        // A good load and unload must leave no trace by itself, or the comparisons after the
        // failures could not tell whose remains they see.
        ASSERT_EQ(Snapshot::of(host), before);

        for (std::size_t n = 1; n <= ops.size(); ++n) {
            // Each failure is followed by a good load that must give the same objects as one
            // without a failure before it. This finds damage that lies inside the host or the
            // module and that the snapshot after the failure does not show.
            fail_at(c.module, params, ops, n, before);
            load(c.module, params);
            EXPECT_EQ(Snapshot::of(host), loaded) << "load after a failure at call " << n;
            host.unload(c.module);
            // Stops at the first bad call: what it left behind would make the checks after it fail
            // too and hide the cause.
            if (HasFailure())
                return;
        }
        swept += ops.size();
        line << " " << ops.size() << " (" << describe(params) << ")";
    }
    EXPECT_EQ(messages, Names{}) << "a failed host call is reported by its code alone";
    // Asked again because the check just above may have failed; the summary line must not claim a
    // clean sweep then.
    if (!HasFailure())
        std::cout << line.str() << " = " << swept << " calls swept, all clean\n";
}

INSTANTIATE_TEST_SUITE_P(Modules, LoadFailureTest, ::testing::ValuesIn(modules),
                         [](const auto &info) { return std::string(info.param.module); });

// ---- Damaged plug-in files ------------------------------------------------

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened gives an empty vector, not an error; the size check in SetUp
// catches that.
Bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The index of the first program header of this type.
std::size_t segment(const Bytes &file, std::uint32_t type)
{
    // The headers are copied out with memcpy, since a byte buffer may not be read through a
    // pointer to another type. The offsets are taken as they stand, without a bounds check, so
    // this is for the intact image only.
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == type)
            return i;
    }
    throw std::runtime_error("no such segment");
}

// Copies the header out, lets the edit change the copy and writes it back, so an edit touches only
// the fields it names.
template <class Edit> void edit_header(Bytes &file, Edit edit)
{
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    edit(eh);
    std::memcpy(file.data(), &eh, sizeof eh);
}

// i is an index as segment() returns it. The entry is found through the header in the same buffer,
// so e_phoff must still be undamaged when this is called.
template <class Edit> void edit_segment(Bytes &file, std::size_t i, Edit edit)
{
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    Elf64_Phdr ph;
    unsigned char *at = file.data() + eh.e_phoff + i * sizeof ph;
    std::memcpy(&ph, at, sizeof ph);
    edit(ph);
    std::memcpy(at, &ph, sizeof ph);
}

// The last byte that a loadable segment takes from the file.
std::uint64_t loaded_end(const Bytes &file)
{
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    // The result is an offset one past that byte, and so the number of bytes to keep: segments at
    // 0 with 0x500 bytes and at 0x1000 with 0x200 give 0x1200. p_filesz is used, not p_memsz,
    // because the zero-filled rest of a segment is not in the file.
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, file.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD)
            end = std::max<std::uint64_t>(end, ph.p_offset + ph.p_filesz);
    }
    return end;
}

} // namespace

class DamagedPluginTest : public HostTest {
protected:
    std::string dir;
    // The undamaged image, read once per test. Tests change copies of it.
    Bytes intact;

    void SetUp() override
    {
        HostTest::SetUp();
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char templ[] = "/tmp/damaged-plugin-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        intact = read_file(std::string(HALSIM_MODULE_DIR) + "/halt_keeper.so");
        // The longest truncated copy has 12000 bytes, so the file must be longer for that cut to
        // remove anything and for the iterators to stay in range.
        ASSERT_GT(intact.size(), 12000u);
    }
    void TearDown() override
    {
        // A test may end with the module still loaded from this directory. On Linux a mapped file
        // stays usable after its name is removed.
        std::filesystem::remove_all(dir);
        HostTest::TearDown();
    }

    std::string write(const Bytes &bytes)
    {
        // The copy keeps the module's file name, from which the host takes the name of the module.
        // Each write replaces the copy before it, and the stream is a temporary, so it is flushed
        // and closed before the path is returned.
        std::string path = dir + "/halt_keeper.so";
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // The load is refused for this reason, before the module could run.
    void expect_refused(const Bytes &bytes, const std::string &reason)
    {
        try {
            load(write(bytes));
            ADD_FAILURE() << "the load succeeded";
        } catch (const LoadError &e) {
            // Caught ahead of the general error: a LoadError carries a code from the load itself,
            // which means the file got past the checks that should have refused it.
            ADD_FAILURE() << "the module ran: " << e.what();
        } catch (const halhost::Error &e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("is not a valid plug-in: "), std::string::npos) << what;
            EXPECT_NE(what.find(reason), std::string::npos) << what;
        }
        // A refusal must come before anything is registered, neither a module nor a component.
        EXPECT_EQ(host.modules(), Names{});
        EXPECT_EQ(host.list(Kind::Comp), Names{});
    }
};

TEST_F(DamagedPluginTest, TruncatedCopiesAreRefused)
{
    for (std::size_t size : {0, 10, 63, 64, 300, 1000, 2500, 4096, 5000, 8191, 10000, 12000}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        // An ELF64 header takes 64 bytes, so 63 is the last size without a whole header, and 64 is
        // the first where the missing program header table is the reason. From 1000 bytes on the
        // table is complete and a segment reaches beyond the end; that message also names the size
        // of the copy.
        const std::string reason = size < 64    ? "shorter than an ELF header"
                                   : size < 600 ? "the program header table"
                                                : "past the end of the file (" + std::to_string(size) + " bytes)";
        expect_refused(Bytes(intact.begin(), intact.begin() + static_cast<long>(size)), reason);
    }
    // Cut after the last loadable byte, only the sections are gone: the loader
    // does not need them.
    load(write(Bytes(intact.begin(), intact.begin() + static_cast<long>(loaded_end(intact)))));
    EXPECT_EQ(host.list(Kind::Funct), Names{"halt-keeper.0"});
}

TEST_F(DamagedPluginTest, DamagedHeadersAreRefused)
{
    // Both indices are looked up in the intact image and stay valid for its copies, since the
    // edits change entries but do not move them.
    const std::size_t dyn = segment(intact, PT_DYNAMIC);
    const std::size_t load0 = segment(intact, PT_LOAD);
    // Reasons are matched as parts of the message. The wrapping offsets test the arithmetic: ~0ull
    // - 8 plus one entry of 56 bytes comes to 47 in 64 bits, which looks like an offset well
    // inside the file unless the check allows for overflow.
    const struct {
        const char *what;
        std::function<void(Bytes &)> damage;
        const char *reason;
    } cases[] = {
        {"magic", [](Bytes &f) { f[1] = 'X'; }, "not an ELF file"},
        {"32-bit class", [](Bytes &f) { f[EI_CLASS] = ELFCLASS32; }, "another kind of machine"},
        {"other machine", [](Bytes &f) { edit_header(f, [](Elf64_Ehdr &h) { h.e_machine = EM_ARM; }); },
         "another kind of machine"},
        {"executable", [](Bytes &f) { edit_header(f, [](Elf64_Ehdr &h) { h.e_type = ET_EXEC; }); },
         "not a shared object"},
        {"entry size", [](Bytes &f) { edit_header(f, [](Elf64_Ehdr &h) { h.e_phentsize = 32; }); },
         "program header entries of 32 bytes"},
        {"no headers", [](Bytes &f) { edit_header(f, [](Elf64_Ehdr &h) { h.e_phnum = 0; }); },
         "no program headers"},
        {"too many headers", [](Bytes &f) { edit_header(f, [](Elf64_Ehdr &h) { h.e_phnum = 5000; }); },
         "the program header table"},
        {"table offset wraps", [](Bytes &f) { edit_header(f, [](Elf64_Ehdr &h) { h.e_phoff = ~0ull - 8; }); },
         "the program header table"},
        {"segment size", [&](Bytes &f) { edit_segment(f, load0, [](Elf64_Phdr &p) { p.p_filesz = 1 << 30; }); },
         "past the end of the file"},
        {"segment offset wraps",
         [&](Bytes &f) { edit_segment(f, load0, [](Elf64_Phdr &p) { p.p_offset = ~0ull - 4095; }); },
         "past the end of the file"},
        {"alignment", [&](Bytes &f) { edit_segment(f, load0, [](Elf64_Phdr &p) { p.p_align = 3; }); },
         "not a power of two"},
        {"no dynamic segment", [&](Bytes &f) { edit_segment(f, dyn, [](Elf64_Phdr &p) { p.p_type = PT_NULL; }); },
         "no dynamic segment"},
        {"dynamic segment outside memory",
         [&](Bytes &f) { edit_segment(f, dyn, [](Elf64_Phdr &p) { p.p_vaddr += 1 << 20; }); },
         "is not inside the file's part of a loadable segment"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so that the file is refused for this damage and not for an
        // earlier one.
        Bytes damaged = intact;
        c.damage(damaged);
        expect_refused(damaged, c.reason);
    }
    // The same path with the intact bytes must load, which shows that the refusals came from the
    // damage and left nothing in the way.
    load(write(intact));
    EXPECT_EQ(host.list(Kind::Funct), Names{"halt-keeper.0"});
}

// ---- What a failed load's code means ---------------------------------------

TEST_F(HostTest, LoadFailuresSayWhatTheirCodeMeans)
{
    // 43 characters each, alike in the first 41 and different only in the last, so the full names
    // are distinct but the shortened ones are not.
    const std::string long_a = std::string(41, 'x') + "-a";
    const std::string long_b = std::string(41, 'x') + "-b";
    // With ".fault-in0", which has 10 characters, this makes 128, one more than a HAL name may
    // have.
    const std::string too_long(118, 'n');
    const struct {
        const char *what;
        // Size passed to the host's reset. The arena case asks for 1000 instances from 4096 bytes,
        // about four bytes for each, so it has to run out.
        std::size_t arena;
        std::vector<std::pair<std::string, Names>> before; // loads that succeed
        std::string module;
        Names params;
        int code;
        std::string meaning;
    } cases[] = {
        {"loaded twice", 1 << 20, {{"halt_keeper", {}}}, "halt_keeper", {}, -17, "halt_keeper is already loaded"},
        {"arena full", 4096, {}, "halt_keeper", {"count=1000"}, -12, "out of HAL memory (--shmem)"},
        {"a name taken by another module", 1 << 20, {{"halt_keeper", {"names=a"}}}, "faultpopup", {"names=a"}, -22,
         "duplicate name 'a'"},
        {"a name given twice", 1 << 20, {}, "faultpopup", {"names=a,a"}, -22, "duplicate name 'a.in'"},
        {"names sharing their function name", 1 << 20, {}, "halt_keeper", {"names=" + long_a + "," + long_b}, -22,
         "instances '" + long_a + "' and '" + long_b + "' share their first 41 characters"},
        {"a pin name past the limit", 1 << 20, {}, "halt_keeper", {"names=" + too_long}, -22,
         "instance '" + too_long + "' would have a pin name of 128 characters ('" + too_long +
             ".fault-in0'); a HAL name has at most 127"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a host without the loads of the case before, so that a name is a
        // duplicate only where the case makes it one.
        host.reset(c.arena);
        for (const auto &[m, p] : c.before)
            load(m, p);
        try {
            load(c.module, c.params);
            ADD_FAILURE() << "the load succeeded";
        } catch (const LoadError &e) {
            EXPECT_EQ(e.code(), c.code);
            // Code and meaning are looked for as one text, so the right explanation beside the
            // wrong code does not pass.
            const std::string want = "failed with code " + std::to_string(c.code) + ": " + c.meaning;
            EXPECT_NE(std::string(e.what()).find(want), std::string::npos) << e.what();
        }
    }
}

// ---- One spelling of a module's name ----------------------------------------

TEST_F(HostTest, EverySpellingOfAModuleNamesTheSameModule)
{
    const std::string path = std::string(HALSIM_MODULE_DIR) + "/halt_keeper.so";
    // The last one names the same file by a path that differs as text, so comparing strings alone
    // would take it for another module.
    const Names spellings{"halt_keeper", "halt_keeper.so", path, std::string(HALSIM_MODULE_DIR) + "/./halt_keeper.so"};
    // All 16 pairs are tried, each spelling for the load with each for the later calls, since a
    // name could be reduced correctly in one operation and not in another.
    for (const auto &loaded : spellings)
        for (const auto &named : spellings) {
            SCOPED_TRACE("load " + loaded + ", then " + named);
            load(loaded);
            EXPECT_EQ(host.modules(), Names{"halt_keeper"});
            EXPECT_NE(host.module_symbol(named, "init_module"), nullptr);
            // The second load must be refused as a repeat, even when it is spelled differently
            // from the first.
            EXPECT_THROW(load(named), LoadError);
            host.unload(named);
            EXPECT_EQ(host.modules(), Names{});
        }

    // A NUL byte cannot be part of a file's name: refused, nothing registered.
    const std::string with_nul("halt_keeper.so\0", 15);
    // The lengths are given explicitly because a string built from a literal alone ends at the
    // first NUL. Cut there, the first and third words would name the real file, so a load that
    // succeeded would mean the rest had been ignored.
    for (const auto &word : {with_nul, std::string("halt\0keeper", 11), path + '\0'}) {
        EXPECT_THROW(load(word), halhost::Error);
        EXPECT_EQ(host.modules(), Names{});
    }
    load("halt_keeper");
    try {
        // Up to its NUL this word names the loaded module, so a shortened name would unload it.
        // The call must fail with an error about the NUL and leave the module in place.
        host.unload(with_nul);
        ADD_FAILURE() << "unloaded";
    } catch (const halhost::Error &e) {
        EXPECT_NE(std::string(e.what()).find("NUL"), std::string::npos) << e.what();
    }
    EXPECT_EQ(host.modules(), Names{"halt_keeper"});
}
