// The session against a WebSocket server this project did not write (the websockets
// library), over plain TCP and over TLS with certificates made for the test.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "session_runner.hpp"

// Declared here so posix_spawn can hand the test's own environment to the peer process.
extern char** environ;

namespace session_test {
namespace {

using namespace std::chrono_literals;

// The websockets peer as a child process; its stdout lines report what it saw.
class WebsocketsPeer {
public:
    // Starts python3 on the peer script with the extra arguments and sends the child's stdout into
    // a pipe. It then blocks until the peer reports its port on a line such as "PORT 40123", whose
    // text after the five-character prefix becomes 40123.
    explicit WebsocketsPeer(std::vector<std::string> arguments = {}) {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        std::vector<std::string> words = {"/usr/bin/python3", SESSION_PEER_SCRIPT};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the websockets peer");
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        m_output = pipe_ends[0];
        const std::string port_line = wait_for_line("PORT ");
        m_port = static_cast<std::uint16_t>(std::stoi(port_line.substr(5)));
    }

    // Terminates the peer and reaps it with waitpid before closing the pipe, so no zombie outlives
    // the object.
    ~WebsocketsPeer() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_output);
    }

    std::uint16_t port() const { return m_port; }

    // The first line starting with the prefix, waiting at most 15 s for it.
    std::string wait_for_line(std::string_view prefix) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        for (;;) {
            // Lines already buffered are consumed first. Every consumed line, matching or not, is
            // logged in m_lines, and lines after the match stay in m_buffer for the next call. A
            // trailing piece without a newline waits for more input.
            for (std::size_t end; (end = m_buffer.find('\n')) != std::string::npos;) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                m_lines.push_back(line);
                if (line.starts_with(prefix)) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd waiting{m_output, POLLIN, 0};
            // The deadline is fixed once, and each poll waits only for the time left. A timeout or
            // error is a non-fatal test failure and returns an empty line, which callers check.
            if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                ADD_FAILURE() << "the websockets peer never said " << prefix;
                return {};
            }
            char chunk[512];
            const ssize_t count = ::read(m_output, chunk, sizeof chunk);
            if (count <= 0) {
                ADD_FAILURE() << "the websockets peer ended before saying " << prefix;
                return {};
            }
            m_buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    const std::vector<std::string>& lines() const { return m_lines; }

private:
    pid_t m_pid = -1;
    int m_output = -1;
    std::uint16_t m_port = 0;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

// Throw-away test certificates made with the openssl command for this run only.
class Certificates {
public:
    Certificates() {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/session-tls-XXXXXX";
        m_directory = ::mkdtemp(pattern);
        const std::string d = m_directory.string();
        const std::string key =
            "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        run(key + "-x509 -days 2 -subj /CN=Session-Test-CA -keyout " + d + "/ca.key -out " + d +
            "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext "
            "keyUsage=critical,keyCertSign,cRLSign");
        issue("server", "subjectAltName=DNS:localhost,IP:127.0.0.1");
        issue("wrong", "subjectAltName=DNS:wrong.invalid");
        run(key + "-x509 -days 2 -subj /CN=localhost -keyout " + d + "/self.key -out " + d +
            "/self.pem -addext subjectAltName=DNS:localhost,IP:127.0.0.1");
    }
    ~Certificates() { std::filesystem::remove_all(m_directory); }

    std::string path(const std::string& name) const { return (m_directory / name).string(); }
    std::string ca_pem() const {
        std::ifstream file(path("ca.pem"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    // Output is discarded; a non-zero exit status throws with the command text.
    static void run(const std::string& command) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("failed: " + command);
    }

    // Writes the names to an extension file and makes a key and signing request, then has the CA
    // sign it; -CAcreateserial creates the CA's serial file on first use.
    void issue(const std::string& name, const std::string& alt_names) {
        const std::string d = m_directory.string();
        std::ofstream(d + "/" + name + ".ext") << alt_names << "\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
            name + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr");
        run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d +
            "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -extfile " + d + "/" + name +
            ".ext -out " + d + "/" + name + ".pem");
    }

    std::filesystem::path m_directory;
};

// Streams three chunks once the peer has seen the client answer after "ready".
recording::SessionResult stream_three_chunks(WebsocketsPeer& peer, const std::string& url,
                                             const recording::transport::TrustRoots& roots) {
    // Streams only after the peer reports READY-SEEN. If it never does, nothing is offered, but
    // the session is still stopped and finished so its result reports what went wrong.
    auto settings = test_settings();
    settings.trust_roots = roots;
    RunningSession session = start_session(url, settings);
    if (!peer.wait_for_line("READY-SEEN").empty()) {
        for (int i = 0; i < 3; ++i) session.offer(std::string(640, '\x10'));
    }
    session.stop(12);
    auto result = session.finish();
    // An empty optional from finish means the session never ended; it becomes an error result.
    if (!result) return support::make_error("session did not end");
    return std::move(*result);
}

// Traced from the run: 3 chunks × 640 bytes = 1920, times 1000, plus the 12 given to stop, gives
// 1,920,012.
const recording::RecordingOutcome three_chunks_saved{true, 3 * 640 * 1000 + 12, std::nullopt};

// The peer says nothing after "ready" but answers pings, as RFC 6455 has it: with a ping after
// 100 ms of quiet and 500 ms for its answer, a second and a half of audio must all arrive.
recording::SessionResult stream_through_silence(WebsocketsPeer& peer, const std::string& url,
                                                const std::string& roots) {
    auto settings = test_settings();
    settings.trust_roots = recording::transport::TrustRoots(roots);
    settings.liveness = {std::chrono::milliseconds(100), std::chrono::milliseconds(300),
                         std::chrono::milliseconds(500)};
    RunningSession session = start_session(url, settings);
    if (!peer.wait_for_line("READY-SEEN").empty()) {
        // Seventy-five chunks 20 ms apart take about 1.5 s, so the 100 ms quiet interval passes
        // many times and each ping must be answered within 500 ms.
        for (int i = 0; i < 75; ++i) {
            session.offer(std::string(640, '\x10'));
            std::this_thread::sleep_for(20ms);
        }
    }
    session.stop(2);
    auto result = session.finish();
    if (!result) return support::make_error("session did not end");
    return std::move(*result);
}

// 75 × 640 = 48,000 bytes; times 1000, plus the 2 given to stop, gives 48,000,002.
const recording::RecordingOutcome silence_saved{true, 75 * 640 * 1000 + 2, std::nullopt};

// Plain ws needs no certificates, so empty roots are passed.
TEST(SessionInterop, StreamsToTheWebsocketsLibrary) {
    WebsocketsPeer peer;
    const auto result = stream_three_chunks(
        peer, "ws://127.0.0.1:" + std::to_string(peer.port()) + "/emr/realtime/1?access_token=t",
        recording::transport::TrustRoots());
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(result.value(), three_chunks_saved);
}

TEST(SessionInterop, PingsKeepASilentServiceConnected) {
    WebsocketsPeer peer;
    const auto result = stream_through_silence(
        peer, "ws://127.0.0.1:" + std::to_string(peer.port()) + "/emr/realtime/1?access_token=t",
        "");
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(result.value(), silence_saved);
}

// The certificates are made once for the whole suite, before its first test, and removed after its
// last.
class SessionTls : public testing::Test {
protected:
    static void SetUpTestSuite() { certificates = new Certificates(); }
    static void TearDownTestSuite() {
        delete certificates;
        certificates = nullptr;
    }
    static Certificates* certificates;
};

Certificates* SessionTls::certificates = nullptr;

// The peer's certificate chains to the test CA, and connecting by the name localhost lets that
// name be both checked and sent as SNI.
TEST_F(SessionTls, VerifiesTheChainAndNameAndSetsSni) {
    WebsocketsPeer peer(
        {"--cert", certificates->path("server.pem"), "--key", certificates->path("server.key")});
    const auto result = stream_three_chunks(
        peer, "wss://localhost:" + std::to_string(peer.port()) + "/emr/realtime/1",
        recording::transport::TrustRoots(certificates->ca_pem()));
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(result.value(), three_chunks_saved);
    // lines() holds only the lines read so far, those up to READY-SEEN, so the peer must report
    // SNI before it.
    EXPECT_NE(std::find(peer.lines().begin(), peer.lines().end(), "SNI localhost"),
              peer.lines().end());
}

// An authority that an administrator placed in the system's store is trusted beside the
// built-in roots; without it in the store the same service is refused.
TEST_F(SessionTls, TrustsAnAuthorityInTheSystemsStore) {
    using recording::transport::SystemCertificateStore;
    using recording::transport::TrustRoots;
    const std::string builtin = recording::transport::builtin_root_certificates();
    WebsocketsPeer trusted(
        {"--cert", certificates->path("server.pem"), "--key", certificates->path("server.key")});
    // The test CA file serves as the system store here, beside the built-in public roots.
    const auto result = stream_three_chunks(
        trusted, "wss://localhost:" + std::to_string(trusted.port()) + "/emr/realtime/1",
        TrustRoots(builtin, SystemCertificateStore{certificates->path("ca.pem"), ""}));
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(result.value(), three_chunks_saved);

    WebsocketsPeer refused(
        {"--cert", certificates->path("server.pem"), "--key", certificates->path("server.key")});
    auto settings = test_settings();
    // The same built-in roots with a missing system store leave the test CA unknown, so the
    // handshake must fail.
    settings.trust_roots = TrustRoots(builtin, SystemCertificateStore{"/nonexistent/ca.crt", ""});
    RunningSession session = start_session(
        "wss://localhost:" + std::to_string(refused.port()) + "/emr/realtime/1", settings, {}, 1);
    const auto refusal = session.finish();
    ASSERT_TRUE(refusal.has_value());
    ASSERT_FALSE(refusal->ok());
    EXPECT_NE(refusal->error_text().find("unable to get local issuer certificate"),
              std::string::npos)
        << refusal->error_text();
}

TEST_F(SessionTls, PingsKeepASilentServiceConnected) {
    WebsocketsPeer peer(
        {"--cert", certificates->path("server.pem"), "--key", certificates->path("server.key")});
    const auto result = stream_through_silence(
        peer, "wss://localhost:" + std::to_string(peer.port()) + "/emr/realtime/1",
        certificates->ca_pem());
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(result.value(), silence_saved);
}

// Each case starts its own peer with the named certificate and expects the session to fail with a
// TLS error that contains the reason.
TEST_F(SessionTls, RefusesWhatItCannotVerify) {
    struct Case {
        const char* certificate;
        bool test_roots;
        const char* reason;
    };
    // A certificate for another name, one that signs itself, and a good one checked against
    // the built-in public roots only.
    for (const Case& test_case :
         {Case{"wrong", true, "IP address mismatch"}, Case{"self", true, "self-signed certificate"},
          Case{"server", false, "unable to get local issuer certificate"}}) {
        const std::string name = test_case.certificate;
        WebsocketsPeer peer({"--cert", certificates->path(name + ".pem"), "--key",
                             certificates->path(name + ".key")});
        auto settings = test_settings();
        // test_roots picks the test CA alone; otherwise the default settings' roots are used, and
        // the expected refusal shows they lack the test CA.
        settings.trust_roots = test_case.test_roots
                                   ? recording::transport::TrustRoots(certificates->ca_pem())
                                   : recording::upload::default_session_settings().trust_roots;
        RunningSession session =
            start_session("wss://127.0.0.1:" + std::to_string(peer.port()) + "/x", settings, {}, 1);
        const auto result = session.finish();
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(result->ok()) << name;
        EXPECT_TRUE(result->error_text().starts_with("TLS error: ")) << result->error_text();
        EXPECT_NE(result->error_text().find(test_case.reason), std::string::npos)
            << result->error_text();
    }
}

}  // namespace
}  // namespace session_test
