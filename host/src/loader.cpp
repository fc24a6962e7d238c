// Plug-ins load like kernel modules: each from a private copy of its file,
// so that its symbols stay its own and a new load always starts from the
// file's initial state, even where the dynamic loader keeps a library resident.
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "elf_check.h"
#include "impl.h"
#include "owners.h"

namespace halhost {

namespace {

bool is_file(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One spelling rule for every command that names a module: a word with a '/'
// is a path, and the module's name is its file name; either way a final
// ".so" is dropped. So "halt_keeper", "halt_keeper.so" and
// "PATH/halt_keeper.so" all name the module halt_keeper.
std::string module_name(const std::string &word)
{
    if (word.find('\0') != std::string::npos)
        throw Error("module name " + quoted(word.substr(0, word.find('\0'))) + "... holds a NUL byte");
    std::string base = word.substr(word.find_last_of('/') + 1);
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, ".so") == 0)
        base.resize(base.size() - 3);
    if (base.empty())
        throw Error("no module name in " + quoted(word));
    return base;
}

// What a load's code means, with the likely cause where the host knows it.
std::string meaning(const Host::Impl &h, int code, const std::string &module)
{
    switch (code) {
    case -EEXIST: return module + " is already loaded";
    case -ENOMEM:
        // Said after the failed load has given back what it took.
        return "out of HAL memory (--shmem): the module did not fit in " + std::to_string(h.arena->size()) +
               " bytes, " + std::to_string(h.arena->used()) + " of them in use by what stays loaded";
    case -EINVAL:
        if (!h.refusal.empty())
            return h.refusal;
        return "invalid module parameters or instance names";
    default: return code < 0 ? std::strerror(-code) : "not a failure code";
    }
}

LoadError load_error(const Host::Impl &h, int code, const std::string &module)
{
    return LoadError("failed with code " + std::to_string(code) + ": " + meaning(h, code, module), code);
}

// A private, unnamed copy of the plug-in file, checked before the dynamic
// loader sees it: the copy is what it maps, so nothing can change in between.
UniqueFd private_copy(const std::string &path, const std::string &name)
{
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in)
        throw Error("cannot read " + quoted(path) + ": " + std::strerror(errno));
    UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC));
    if (!fd)
        throw Error("cannot make a copy of " + quoted(path) + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(in.get(), &st) != 0)
        throw Error("cannot read " + quoted(path) + ": " + std::strerror(errno));
    // The file's size at the start; a file that grows meanwhile is copied as it was.
    for (off_t left = st.st_size; left > 0;) {
        ssize_t n = ::sendfile(fd.get(), in.get(), nullptr, static_cast<std::size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Error("cannot make a copy of " + quoted(path) + ": " +
                        (n < 0 ? std::strerror(errno) : "the file shrank while it was read"));
        left -= n;
    }

    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw Error("cannot read the copy of " + quoted(path) + ": " +
                        (n < 0 ? std::strerror(errno) : "it is shorter than the file"));
        done += static_cast<std::size_t>(n);
    }
    if (std::string why = elf_fault(bytes.data(), bytes.size()); !why.empty())
        throw Error(quoted(path) + " is not a valid plug-in: " + why);
    return fd;
}

// The kernel's reading of an int parameter: optional sign, then decimal, 0x
// hexadecimal or 0 octal, an optional final newline, and nothing else.
bool parse_kernel_int(const std::string &text, int &out)
{
    std::string t = text;
    if (!t.empty() && t.back() == '\n')
        t.pop_back();
    if (t.empty() || std::isspace(static_cast<unsigned char>(t[0])))
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 0);
    if (errno || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Parameter names match with dashes and underscores alike.
bool same_param(const char *declared, const std::string &given)
{
    std::size_t n = std::strlen(declared);
    if (n != given.size())
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        char a = declared[i] == '-' ? '_' : declared[i];
        char b = given[i] == '-' ? '_' : given[i];
        if (a != b)
            return false;
    }
    return true;
}

void apply_params(Module &m, const rtapi_module_param_t *table, const std::vector<std::string> &params)
{
    for (const auto &word : params) {
        auto eq = word.find('=');
        std::string name = word.substr(0, eq);
        const rtapi_module_param_t *p = table;
        while (p && p->name && !same_param(p->name, name))
            ++p;
        if (!p || !p->name)
            throw Error("unknown parameter " + quoted(name) + " for module " + quoted(m.name));
        if (eq == std::string::npos)
            throw Error("parameter " + quoted(name) + " needs a value (" + name + "=VALUE)");
        std::string value = word.substr(eq + 1);

        if (p->kind == RTAPI_PARAM_INT) {
            int v;
            if (!parse_kernel_int(value, v))
                throw Error("invalid value " + quoted(value) + " for parameter " + quoted(name) +
                            ": not an int");
            *static_cast<int *>(p->value) = v;
        } else if (p->kind == RTAPI_PARAM_CHARP_ARRAY) {
            std::vector<std::string> entries;
            std::size_t start = 0;
            while (true) {
                auto comma = value.find(',', start);
                entries.push_back(value.substr(start, comma - start));
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
            if (static_cast<int>(entries.size()) > p->capacity)
                throw Error("too many values for parameter " + quoted(name) + ": " +
                            std::to_string(entries.size()) + " given, at most " +
                            std::to_string(p->capacity));
            auto **array = static_cast<char **>(p->value);
            for (int i = 0; i < p->capacity; ++i)
                array[i] = nullptr;
            for (std::size_t i = 0; i < entries.size(); ++i) {
                auto copy = std::make_unique<char[]>(entries[i].size() + 1);
                std::memcpy(copy.get(), entries[i].c_str(), entries[i].size() + 1);
                array[i] = copy.get();
                m.strings.push_back(std::move(copy));
            }
            if (p->given)
                *p->given = static_cast<int>(entries.size());
        } else {
            throw Error("parameter " + quoted(name) + " of module " + quoted(m.name) + " has a kind the host does not know");
        }
    }
}

// A symbol defined in the plug-in itself: dlsym also searches the libraries
// it depends on, and the C library has an init_module of its own.
void *own_symbol(void *handle, const char *name)
{
    void *sym = ::dlsym(handle, name);
    if (!sym)
        return nullptr;
    struct link_map *map = nullptr;
    Dl_info info;
    if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !::dladdr(sym, &info) || !info.dli_fname ||
        std::strcmp(info.dli_fname, map->l_name) != 0)
        return nullptr;
    return sym;
}

} // namespace

void Host::set_module_path(std::vector<std::string> dirs)
{
    std::lock_guard lock(impl_->mutex);
    impl_->module_path = std::move(dirs);
}

const std::vector<std::string> &Host::module_path() const
{
    return impl_->module_path;
}

std::string Host::find_module(const std::string &module) const
{
    module_name(module); // refuses what no module can be named
    if (module.find('/') != std::string::npos) {
        if (!is_file(module))
            throw Error("no plug-in file " + quoted(module));
        return module;
    }
    std::string file = module_name(module) + ".so";
    for (const auto &dir : impl_->module_path) {
        std::string path = dir + "/" + file;
        if (is_file(path))
            return path;
    }
    std::string where;
    for (const auto &dir : impl_->module_path)
        where += (where.empty() ? "" : ":") + dir;
    throw Error("no plug-in " + quoted(file) + " on the module path (" + (where.empty() ? "empty" : where) + ")");
}

void Host::load(const std::string &module, const std::vector<std::string> &params)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    std::string path = find_module(module);
    auto m = std::make_unique<Module>();
    m->name = module_name(path);
    m->path = path;
    for (auto &loaded : h.modules)
        if (loaded->name == m->name)
            throw load_error(h, -EEXIST, m->name);

    m->memfd = private_copy(path, m->name);
    std::string fd_path = "/proc/self/fd/" + std::to_string(m->memfd.get());
    m->handle.reset(::dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!m->handle)
        throw Error("cannot load " + quoted(path) + ": " + ::dlerror());
    auto init = reinterpret_cast<int (*)()>(own_symbol(m->handle.get(), RTAPI_INIT_SYMBOL));
    m->cleanup = reinterpret_cast<void (*)()>(own_symbol(m->handle.get(), RTAPI_CLEANUP_SYMBOL));
    if (!init || !m->cleanup)
        throw Error(quoted(path) + " is not a module: it lacks " RTAPI_INIT_SYMBOL " or " RTAPI_CLEANUP_SYMBOL);
    auto table = static_cast<const rtapi_module_param_t *>(own_symbol(m->handle.get(), RTAPI_MODULE_PARAMS_SYMBOL));
    apply_params(*m, table, params);

    h.loading = m.get();
    h.refusal.clear();
    int rc = init();
    h.loading = nullptr;
    if (rc < 0) {
        // A module that failed without unregistering leaves nothing behind either.
        std::vector<int> left;
        for (auto &[id, c] : h.comps)
            if (c->module == m->name)
                left.push_back(id);
        for (int id : left)
            h.exit_comp(id);
        throw load_error(h, rc, m->name);
    }
    h.modules.push_back(std::move(m));
}

void Host::unload(const std::string &module)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    const std::string name = module_name(module);
    auto it = std::find_if(h.modules.begin(), h.modules.end(), [&](auto &m) { return m->name == name; });
    if (it == h.modules.end())
        throw Error("module " + quoted(name) + " is not loaded");
    Module &m = **it;
    m.cleanup();
    std::vector<int> left;
    for (auto &[id, c] : h.comps)
        if (c->module == m.name)
            left.push_back(id);
    for (int id : left)
        h.exit_comp(id);
    h.modules.erase(it);
}

void Host::unload_all()
{
    std::lock_guard lock(impl_->mutex);
    while (!impl_->modules.empty())
        unload(impl_->modules.back()->name);
}

std::vector<std::string> Host::modules() const
{
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> out;
    for (auto &m : impl_->modules)
        out.push_back(m->name);
    return out;
}

void *Host::module_symbol(const std::string &module, const char *symbol) const
{
    std::lock_guard lock(impl_->mutex);
    const std::string name = module_name(module);
    for (auto &m : impl_->modules)
        if (m->name == name)
            return own_symbol(m->handle.get(), symbol);
    return nullptr;
}

} // namespace halhost
