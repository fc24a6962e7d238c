// A scratch folder for one test, removed afterwards.
#ifndef TESTS_SHELL_TEMP_DIR_H
#define TESTS_SHELL_TEMP_DIR_H

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Makes a directory when constructed and deletes it with all its contents when destroyed, handing
// out paths inside it as strings. The name holds the process id, so keep one object alive at a
// time: a second in the same process would share the directory.
struct TempDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("halsim-test-" + std::to_string(getpid()));

    TempDir() { std::filesystem::create_directories(path); }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string operator/(const std::string &name) const { return (path / name).string(); }

    std::string write(const std::string &name, const std::string &text) const
    {
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before the path is returned.
        std::ofstream(path / name) << text;
        return *this / name;
    }

    static std::string read(const std::string &file)
    {
        std::ifstream in(file);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

#endif
