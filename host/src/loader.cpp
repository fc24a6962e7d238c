// Plug-ins load like kernel modules: each from a private copy of its file,
// so that its symbols stay its own and a new load always starts from the
// file's initial state, even where the dynamic loader keeps a library resident.
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "impl.h"

namespace halhost {

namespace {

std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

bool is_file(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string module_name(const std::string &path)
{
    std::string base = path.substr(path.find_last_of('/') + 1);
    if (base.size() > 3 && base.compare(base.size() - 3, 3, ".so") == 0)
        base.resize(base.size() - 3);
    return base;
}

// A private, unnamed copy of the plug-in file.
int copy_to_memfd(const std::string &path, const std::string &name)
{
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw Error("cannot read " + quoted(path) + ": " + std::strerror(errno));
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        ::close(in);
        throw Error("cannot make a copy of " + quoted(path) + ": " + std::strerror(e));
    }
    char buf[1 << 16];
    while (true) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        bool ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n - done));
            ok = w > 0 || (w < 0 && errno == EINTR);
            done += w > 0 ? w : 0;
        }
        if (!ok) {
            int e = errno;
            ::close(in);
            ::close(fd);
            throw Error("cannot make a copy of " + quoted(path) + ": " + std::strerror(e));
        }
    }
    ::close(in);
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

void close_module(Module &m)
{
    if (m.handle)
        ::dlclose(m.handle);
    if (m.memfd >= 0)
        ::close(m.memfd);
    m.handle = nullptr;
    m.memfd = -1;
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
    if (module.find('/') != std::string::npos) {
        if (!is_file(module))
            throw Error("no plug-in file " + quoted(module));
        return module;
    }
    std::string file = module.size() > 3 && module.compare(module.size() - 3, 3, ".so") == 0
                           ? module
                           : module + ".so";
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
            throw LoadError("failed with code " + std::to_string(eexist), eexist);

    m->memfd = copy_to_memfd(path, m->name);
    std::string fd_path = "/proc/self/fd/" + std::to_string(m->memfd);
    m->handle = ::dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m->handle) {
        std::string why = ::dlerror();
        close_module(*m);
        throw Error("cannot load " + quoted(path) + ": " + why);
    }
    auto init = reinterpret_cast<int (*)()>(own_symbol(m->handle, RTAPI_INIT_SYMBOL));
    m->cleanup = reinterpret_cast<void (*)()>(own_symbol(m->handle, RTAPI_CLEANUP_SYMBOL));
    if (!init || !m->cleanup) {
        close_module(*m);
        throw Error(quoted(path) + " is not a module: it lacks " RTAPI_INIT_SYMBOL " or " RTAPI_CLEANUP_SYMBOL);
    }
    auto table = static_cast<const rtapi_module_param_t *>(own_symbol(m->handle, RTAPI_MODULE_PARAMS_SYMBOL));
    try {
        apply_params(*m, table, params);
    } catch (...) {
        close_module(*m);
        throw;
    }

    h.loading = m.get();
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
        close_module(*m);
        throw LoadError("failed with code " + std::to_string(rc), rc);
    }
    h.modules.push_back(std::move(m));
}

void Host::unload(const std::string &module)
{
    auto &h = *impl_;
    std::lock_guard lock(h.mutex);
    auto it = std::find_if(h.modules.begin(), h.modules.end(), [&](auto &m) { return m->name == module; });
    if (it == h.modules.end())
        throw Error("module " + quoted(module) + " is not loaded");
    Module &m = **it;
    m.cleanup();
    std::vector<int> left;
    for (auto &[id, c] : h.comps)
        if (c->module == m.name)
            left.push_back(id);
    for (int id : left)
        h.exit_comp(id);
    close_module(m);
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
    for (auto &m : impl_->modules)
        if (m->name == module)
            return own_symbol(m->handle, symbol);
    return nullptr;
}

} // namespace halhost
