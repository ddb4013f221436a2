// Time and peak memory of reading one large text message of the service: the bounded reader
// the session uses, against parsing the whole text into a JSON tree (as the session's reader
// once did). Two messages: one of nothing but '[' (nested as deep as it is long), and a ready
// message whose member holds many arrays nested 60 deep, which the reader has to read to the
// end. Each reading runs in a child process of its own, so that its peak resident size is its
// own. Usage: server_message_bench [megabytes, default 16]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "recording/upload/server_message.hpp"

namespace {

enum class Reader { None, Tree, Bounded };
enum class Shape { Deep, Wide };

std::string make_message(Shape shape, std::size_t bytes) {
    if (shape == Shape::Deep) return std::string(bytes, '[');
    const std::string element = std::string(60, '[') + std::string(60, ']') + ",";
    std::string text = R"({"type":"ready","x":[)";
    text.reserve(bytes + element.size() + 8);
    while (text.size() < bytes) text += element;
    text += "0]}";
    return text;
}

// Runs in the child: builds the message, reads it, reports the time through the pipe.
[[noreturn]] void read_in_child(Reader reader, Shape shape, std::size_t bytes, int report) {
    const std::string text = make_message(shape, bytes);
    const auto started = std::chrono::steady_clock::now();
    bool known = false;
    if (reader == Reader::Tree) {
        known = !nlohmann::json::parse(text, nullptr, false).is_discarded();
    } else if (reader == Reader::Bounded) {
        known = recording::upload::parse_server_message(text).has_value();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string line = std::to_string(seconds) + (known ? " known" : " ignored");
    (void)!::write(report, line.data(), line.size());
    std::_Exit(0);
}

void measure(const char* name, Reader reader, Shape shape, std::size_t bytes) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        read_in_child(reader, shape, bytes, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);
    char buffer[128] = {};
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer - 1);
    ::close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    std::printf("%-9s %8.3f s  peak %7.1f MB  (%s)\n", name, got > 0 ? std::atof(buffer) : -1.0,
                usage.ru_maxrss / 1024.0, got > 0 ? buffer : "child failed");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
    const std::size_t bytes = megabytes * 1024 * 1024;
    std::printf("one text message of %zu MB (peak: the child's resident maximum)\n", megabytes);
    for (const auto& [shape, title] : {std::pair{Shape::Deep, "nothing but '['"},
                                       std::pair{Shape::Wide, "ready, arrays 60 deep"}}) {
        std::printf("%s:\n", title);
        measure("text only", Reader::None, shape, bytes);
        measure("tree", Reader::Tree, shape, bytes);
        measure("bounded", Reader::Bounded, shape, bytes);
    }
}
