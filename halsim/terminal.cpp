// The prompt on a terminal: line editing, completion from the shell, a
// history kept between runs, and Ctrl-C as shells treat it.
#include "terminal.h"

#include <poll.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "interpreter/interrupt.h"
#include "interpreter/shell.h"

namespace halsim {

namespace {

Shell *terminal_shell = nullptr;
std::vector<std::string> completions;

char *next_completion(const char *, int state)
{
    static std::size_t i;
    if (state == 0)
        i = 0;
    return i < completions.size() ? strdup(completions[i++].c_str()) : nullptr;
}

char **complete(const char *text, int, int end)
{
    auto c = terminal_shell->complete(std::string_view(rl_line_buffer, static_cast<std::size_t>(end)));
    if (c.files)
        return nullptr; // readline completes file names
    rl_attempted_completion_over = 1;
    completions = std::move(c.candidates);
    return rl_completion_matches(text, next_completion);
}

// HALSIM_HISTORY names the file (empty: none); default ~/.halsim_history.
std::string history_file()
{
    if (const char *env = std::getenv("HALSIM_HISTORY"))
        return env;
    const char *home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.halsim_history" : "";
}

constexpr int history_lines = 1000;

// Written line by line, so that a run that ends by a signal keeps its
// history too; a file that cannot be written costs the history, nothing else.
void remember(const std::string &file, const std::string &line)
{
    add_history(line.c_str());
    if (file.empty())
        return;
    if (append_history(1, file.c_str()) != 0)
        write_history(file.c_str());
}

std::optional<std::string> typed_line;
bool line_done = false;

void on_line(char *line)
{
    typed_line = line ? std::optional<std::string>(line) : std::nullopt;
    std::free(line);
    line_done = true;
    rl_callback_handler_remove(); // no prompt while the command runs
}

// One line from the terminal; nothing at the end of input or when a signal
// other than SIGINT asks halsim to end. Ctrl-C drops the line being typed.
std::optional<std::string> read_terminal_line()
{
    line_done = false;
    rl_callback_handler_install("halsim> ", on_line);
    while (!line_done) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {interrupt::fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (int signo = interrupt::pending()) {
            if (signo != SIGINT) {
                rl_callback_handler_remove();
                std::cout << "\n";
                return std::nullopt;
            }
            // As shells do: the line goes, a fresh prompt comes.
            rl_free_line_state();
            rl_callback_sigcleanup();
            rl_replace_line("", 0);
            rl_crlf();
            rl_on_new_line();
            rl_redisplay();
            terminal_shell->clear_interrupt();
            continue;
        }
        if (fds[0].revents)
            rl_callback_read_char();
    }
    if (!typed_line)
        std::cout << "\n";
    return typed_line;
}

} // namespace

void run_terminal(Shell &shell)
{
    terminal_shell = &shell;
    rl_readline_name = "halsim";
    rl_catch_signals = 0; // halsim's own handlers note them
    rl_basic_word_break_characters = const_cast<char *>(" \t");
    rl_completer_quote_characters = const_cast<char *>("\"");
    rl_attempted_completion_function = complete;
    std::string history = history_file();
    if (!history.empty())
        read_history(history.c_str());
    long number = 0;
    while (!shell.quitting()) {
        auto text = read_terminal_line();
        if (!text)
            break;
        if (text->find_first_not_of(" \t") != std::string::npos)
            remember(history, *text);
        shell.run_line(*text, "stdin", ++number);
        if (interrupt::pending() == SIGINT)
            shell.clear_interrupt(); // the command stopped; the prompt goes on
        else if (interrupt::requested())
            break;
    }
    if (!history.empty())
        history_truncate_file(history.c_str(), history_lines);
    terminal_shell = nullptr;
}

} // namespace halsim
