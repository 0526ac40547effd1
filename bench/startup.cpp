// Start-up of the launcher's window beside the least a WebKitGTK window can do: the time from starting the
// program until its window is mapped, and the memory (PSS) of the program with its web processes once the
// page has settled. Rounds alternate which program goes first; each run gets a fresh home. Prints both
// medians and their ratio, and fails when the launcher takes more than 1.2 times the time or 1.15 times the
// memory of the hello window.
//
//   bench_startup --hello                 the reference: a window that loads a hello page, shown once loaded
//   bench_startup LAUNCHER [ROUNDS]       the comparison, on the X display in DISPLAY (see startup.sh)
#include <X11/Xlib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kTimeLimit = 1.2;
constexpr double kMemoryLimit = 1.15;
// The pause between the mapped window and the memory reading. It is not part of the measured time.
constexpr auto kSettle = std::chrono::seconds(4);

// Runs in a process of its own, started by run_once through --hello. The main loop ends when the
// window is destroyed; in a benchmark run SIGTERM stops the process first.
int hello_window() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_size_request(view, 1040, 680);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Showing a window does not show its children, so the view is shown here. Nothing appears yet,
    // since the window itself stays hidden until the load has finished.
    gtk_widget_show(view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Connected before the load starts, so the finished event cannot be missed. The plus turns the
    // lambda into a plain function pointer, which G_CALLBACK can cast.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                         if (event == WEBKIT_LOAD_FINISHED) {
                             gtk_widget_show(GTK_WIDGET(w));
                         }
                     }),
                     window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><body><p>hello</p></body></html>",
                              "about:blank");
    gtk_main();
    return 0;
}

// Returns root followed by all processes below it, from one pass over /proc. The root is in the
// list even if it has already exited.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself hold spaces or parentheses, so
        // fields are counted from the last one. For "412 (a) b) S 77" the rest is "S 77", giving
        // parent 77. A process that vanished in the meantime leaves an empty line and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parents.emplace_back(std::stoi(name), ppid);
    }
    std::vector<pid_t> tree{root};
    // The list grows while it is walked, so it needs an index: push_back can invalidate iterators.
    // If 11 is a child of 10 and 12 a child of 11, root 10 yields 10, 11, 12.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, ppid] : parents) {
            if (ppid == tree[i]) {
                tree.push_back(pid);
            }
        }
    }
    return tree;
}

// PSS splits each shared page among the processes that map it, so the values of a process tree can
// be added without counting shared libraries several times. A process whose file cannot be read
// counts as 0.
long pss_kib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

struct Sample {
    double ms = 0;
    long kib = 0;
};

// One run: start, wait for a window to be mapped, let the page settle, measure, stop everything.
std::optional<Sample> run_once(const std::vector<std::string>& args, const fs::path& home) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        fmt::print(stderr, "no X display\n");
        return std::nullopt;
    }
    // Asks for map events of the root's children before the program starts, so an early window is
    // not missed; XSync then throws away events already queued. The event is not matched to the
    // process, so nothing else should map windows on this display during a run.
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Dropping the XDG_ variables matters as much as HOME: an inherited XDG_CACHE_HOME would
        // lead the program out of its fresh home. HOME and TMPDIR are added again below, so each
        // appears once.
        if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") && !entry.starts_with("TMPDIR=")) {
            env_text.emplace_back(entry);
        }
    }
    std::ofstream(home / "network.json") << R"({"connectTo":["::127.0.0.1:1"]})";
    env_text.push_back("HOME=" + home.string());
    env_text.push_back("TMPDIR=" + home.string());
    env_text.push_back("TOVRIN_DEV_NETWORK=" + (home / "network.json").string());
    // These pointers refer into env_text, which must not change from here until the spawn.
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> owned = args;
    std::vector<char*> argv;
    for (auto& a : owned) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Taken just before the spawn, so loading the program counts towards the time.
    const auto start = Clock::now();
    // posix_spawn does not search PATH, so argv[0] has to be a usable path; main passes absolute
    // ones.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        XCloseDisplay(display);
        return std::nullopt;
    }
    std::optional<Sample> sample;
    pollfd ready{ConnectionNumber(display), POLLIN, 0};
    while (!sample && Clock::now() - start < std::chrono::seconds(60)) {
        // Xlib may already have read events into its own queue, where poll would not see them, so
        // the queue is asked first. The 50 ms limit lets the loop check its 60-second deadline
        // again.
        if (XPending(display) == 0) {
            ::poll(&ready, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(display, &event);
        // Override-redirect windows, such as menus and tooltips, do not count as the program's
        // window.
        if (event.type == MapNotify && !event.xmap.override_redirect) {
            sample = Sample{std::chrono::duration<double, std::milli>(Clock::now() - start).count(), 0};
        }
    }
    XCloseDisplay(display);
    if (sample) {
        std::this_thread::sleep_for(kSettle);
        for (pid_t p : descendants(pid)) {
            sample->kib += pss_kib(p);
        }
    }
    // Gathered before the SIGTERM: once the parent is gone its children get a new parent and can
    // no longer be found from pid. Those still running after it are killed below.
    const auto tree = descendants(pid);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    for (pid_t p : tree) {
        ::kill(p, SIGKILL);
    }
    return sample;
}

// Takes a copy, so the caller's order stays as it was, and needs at least one value. For 1, 2, 4,
// 10 it returns 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string_view(argv[1]) == "--hello") {
        return hello_window();
    }
    if (argc < 2) {
        fmt::print(stderr, "usage: bench_startup --hello | bench_startup LAUNCHER [ROUNDS]\n");
        return 2;
    }
    // Zero, negative or non-numeric input becomes one round, so the medians have values. With the
    // default of six, each program goes first three times.
    const int rounds = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 6;
    const std::string self = fs::canonical("/proc/self/exe").string();
    const std::vector<std::string> launcher{fs::absolute(argv[1]).string()};
    const std::vector<std::string> hello{self, "--hello"};
    std::vector<double> launcher_ms, hello_ms, launcher_kib, hello_kib;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours = (round + turn) % 2 == 0;
            // mkdtemp writes the chosen name into this array, so the pattern has to be made anew
            // for each run.
            char pattern[] = "/tmp/tovrin-bench-XXXXXX";
            const fs::path home = ::mkdtemp(pattern);
            auto sample = run_once(ours ? launcher : hello, home);
            fs::remove_all(home);
            if (!sample) {
                fmt::print(stderr, "{}: no window within 60 s\n", ours ? "launcher" : "hello");
                return 1;
            }
            (ours ? launcher_ms : hello_ms).push_back(sample->ms);
            (ours ? launcher_kib : hello_kib).push_back(static_cast<double>(sample->kib));
            fmt::print("round {} {:8}: {:7.1f} ms to the window, {:7.0f} KiB PSS\n", round + 1,
                       ours ? "launcher" : "hello", sample->ms, static_cast<double>(sample->kib));
        }
    }
    const double time_ratio = median(launcher_ms) / median(hello_ms);
    const double memory_ratio = median(launcher_kib) / median(hello_kib);
    fmt::print("median launcher {:.1f} ms {:.0f} KiB, hello {:.1f} ms {:.0f} KiB\n", median(launcher_ms),
               median(launcher_kib), median(hello_ms), median(hello_kib));
    fmt::print("time ratio {:.2f} (limit {}), memory ratio {:.2f} (limit {})\n", time_ratio, kTimeLimit,
               memory_ratio, kMemoryLimit);
    // Both limits are inclusive: 600 ms against 500 ms gives 1.2 and still passes.
    return time_ratio <= kTimeLimit && memory_ratio <= kMemoryLimit ? 0 : 1;
}
