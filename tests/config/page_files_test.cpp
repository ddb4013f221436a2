/*
 * Tests serving the web page from a table of Brotli-compressed files. FixtureTable compresses
 * plain texts, or takes raw bytes, and wraps them in a config::PageFiles. The tests then check
 * that serve_page_request resolves each request path to a body and a MIME type, and that get is an
 * exact lookup. They also check that script hashes combine the global list with a page's own list,
 * and that decompress_brotli accepts exactly one complete stream. The last test checks that the
 * embedded build's start document loads its one bundle, whose SHA-256 matches the hash listed for
 * it. files() rebuilds its entries from the table's own vectors, so the table must not change or
 * go away while a PageFiles made from it is in use.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "config/page_files.hpp"
#include "config/page_serving.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each character of the text into a byte. No terminator is added.
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Sizes the buffer to the encoder's worst-case bound for this input, then shrinks it to the bytes
// actually written. A failure is reported through EXPECT_TRUE, so the test goes on rather than
// stopping here.
Bytes compress(std::string_view text) {
    Bytes compressed(BrotliEncoderMaxCompressedSize(text.size()));
    // In and out: on entry this holds the buffer's capacity, and on return the number of bytes
    // written.
    std::size_t size = compressed.size();
    EXPECT_TRUE(BrotliEncoderCompress(
        BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
        reinterpret_cast<const std::uint8_t*>(text.data()), &size, compressed.data()));
    // Trimming matters because the Brotli test below shows that even one trailing byte makes
    // decompression fail.
    compressed.resize(size);
    return compressed;
}

// A small page table built in the test; it owns the bytes the PageFiles points at.
class FixtureTable {
public:
    // Stores the text compressed. add_stored keeps its bytes exactly as given, which lets a test
    // place a stream that will not decode.
    void add(std::string key, std::string_view plain) {
        add_stored(std::move(key), compress(plain));
    }

    void add_stored(std::string key, Bytes stored) {
        m_keys.push_back(std::move(key));
        m_streams.push_back(std::move(stored));
    }

    // Clears m_entries first, so that calling files() twice does not list every file twice. Each
    // entry pairs the key and the stream that were added at the same index.
    config::PageFiles files() {
        m_entries.clear();
        for (std::size_t index = 0; index < m_keys.size(); ++index) {
            m_entries.push_back(config::AssetEntry{m_keys[index], m_streams[index]});
        }
        return config::PageFiles(config::AssetTable{m_entries, m_hashes, m_pages});
    }

    // Public so that a test can set global and per-page script hashes before calling files(). Both
    // are passed into the AssetTable unchanged.
    std::vector<std::string_view> m_hashes;
    std::vector<config::PageScriptHashes> m_pages;

private:
    std::vector<std::string> m_keys;
    std::vector<Bytes> m_streams;
    // Kept as a member rather than a local, because the AssetTable given to PageFiles is built
    // from this vector.
    std::vector<config::AssetEntry> m_entries;
};

// Served for "", for "/" and for every request that finds no file, always as text/html.
constexpr std::string_view start_document = "<!doctype html><html><body>start</body></html>";

// Builds twelve entries, counting the undecodable one. GetIsAnExactLookUp checks that count, so
// adding a file here means updating it there.
FixtureTable page_fixture() {
    FixtureTable table;
    table.add("/index.html", start_document);
    table.add("/about.html", "<html>about</html>");
    // Leading newline and spaces are kept, so the serving test also checks that the body comes
    // back byte for byte.
    table.add("/docs/index.html", "\n  <!DOCTYPE html>docs");
    table.add("/assets/app.js", "console.log('app');");
    table.add("/assets/style.css", "body { color: red; }");
    // Opens with a comment, which would pass for HTML if the extension did not decide.
    table.add("/logo.svg", "<!-- logo --><svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // The space in the key is reached through "%20". The next key holds "%zz" literally and is
    // reached because an invalid escape is left as it is.
    table.add("/a b.txt", "spaced name");
    table.add("/100%zz.txt", "literal percent");
    // Leading spaces and an upper-case tag still count as HTML by content. bold.txt, below, starts
    // with "<" but is expected to be plain text, so a bare angle bracket is not enough.
    table.add("/page.txt", "  <HTML lang=\"en\">text file with HTML in it");
    table.add("/bold.txt", "<bold> is no HTML tag");
    table.add("/data.bin", "raw");
    // These bytes do not form a valid stream. get returns nothing for them, and serving falls back
    // to the start document.
    table.add_stored("/broken.js", Bytes{0x1b, 0xff, 0xff, 0xff, 0x00});
    return table;
}

// One request and the body and MIME type the test expects back.
struct ServeCase {
    std::string_view request;
    std::string_view body;
    std::string_view mime_type;
};

// Traces of the expected chain: "/about" misses, then "/about.html" hits. "/docs" misses, then
// "/docs.html" misses, then "/docs/index.html" hits. "/missing.svg" ends at the start document,
// served as text/html, so the MIME type follows the file served and not the request's extension.
TEST(PageServing, AnswersRequestsByTheLookupChain) {
    const ServeCase cases[] = {
        {"", start_document, "text/html"},
        {"/", start_document, "text/html"},
        {"/index.html", start_document, "text/html"},
        {"/assets/app.js", "console.log('app');", "text/javascript"},
        {"/assets/style.css", "body { color: red; }", "text/css"},
        {"/logo.svg", "<!-- logo --><svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
        // Query and fragment do not change the file.
        {"/assets/app.js?v=3#top", "console.log('app');", "text/javascript"},
        {"/assets/app.js#part?x=1", "console.log('app');", "text/javascript"},
        {"/?lang=zh", start_document, "text/html"},
        // Fallbacks: ".html", then "/index.html", then the start document.
        {"/about", "<html>about</html>", "text/html"},
        {"/about/", "<html>about</html>", "text/html"},
        {"/docs", "\n  <!DOCTYPE html>docs", "text/html"},
        {"/docs/", "\n  <!DOCTYPE html>docs", "text/html"},
        {"/missing", start_document, "text/html"},
        {"/assets/missing.js", start_document, "text/html"},
        {"/missing.svg", start_document, "text/html"},
        // A stream that cannot be decompressed counts as missing.
        {"/broken.js", start_document, "text/html"},
        // Percent-escapes are decoded; invalid ones stay as they are.
        {"/a%20b.txt", "spaced name", "text/plain"},
        {"/assets%2Fapp.js", "console.log('app');", "text/javascript"},
        {"/100%zz.txt", "literal percent", "text/plain"},
        {"//assets//app.js", "console.log('app');", "text/javascript"},
        // Odd decodings are only keys that are not in the table.
        {"/%2e%2e/%2e%2e/etc/passwd", start_document, "text/html"},
        {"/..", start_document, "text/html"},
        {"/%00", start_document, "text/html"},
        {"/assets/app.js%00", start_document, "text/html"},
        {"/%", start_document, "text/html"},
        {"/%4", start_document, "text/html"},
        // HTML is recognised by content, other files by extension.
        {"/page.txt", "  <HTML lang=\"en\">text file with HTML in it", "text/html"},
        {"/bold.txt", "<bold> is no HTML tag", "text/plain"},
        {"/data.bin", "raw", "application/octet-stream"},
    };
    // The table has to outlive files for the whole loop, since the entries refer to its storage.
    FixtureTable table = page_fixture();
    const config::PageFiles files = table.files();
    for (const ServeCase& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.request));
        std::optional<config::PageResponse> response =
            config::serve_page_request(files, test_case.request);
        // ASSERT returns from the whole test, so the first request with no response hides the
        // later cases.
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(text_of(response->body), test_case.body);
        EXPECT_EQ(response->mime_type, test_case.mime_type);
    }
}

// With no "/index.html" there is nothing to fall back to, so every miss gives nullopt. A
// default-constructed PageFiles answers nothing at all, not even "/".
TEST(PageServing, WithoutStartDocumentOnlyExistingFilesAreFound) {
    FixtureTable table;
    table.add("/assets/app.js", "console.log('app');");
    const config::PageFiles files = table.files();
    for (std::string_view request : {"", "/", "/missing", "/index.html", "/assets/other.js"}) {
        SCOPED_TRACE(std::string(request));
        EXPECT_FALSE(config::serve_page_request(files, request).has_value());
    }
    EXPECT_TRUE(config::serve_page_request(files, "/assets/app.js").has_value());
    EXPECT_FALSE(config::serve_page_request(config::PageFiles(), "/").has_value());
}

// get neither adds a leading slash nor tries ".html", and it gives nothing for the undecodable
// stream. entries() still lists that stream, which is why the count is 12. The script hash list
// puts the global hashes first and the page's own after them.
TEST(PageFiles, GetIsAnExactLookUpAndHashesAppendThePagesOwn) {
    FixtureTable table = page_fixture();
    // Declared in the test's scope so that it outlives files, which is built from it.
    std::string_view page_hashes[] = {"'sha256-page'"};
    table.m_hashes = {"'sha256-global'"};
    table.m_pages = {config::PageScriptHashes{"/index.html", page_hashes}};
    const config::PageFiles files = table.files();

    EXPECT_EQ(text_of(files.get("/about.html").value()), "<html>about</html>");
    EXPECT_FALSE(files.get("/about").has_value());
    EXPECT_FALSE(files.get("about.html").has_value());
    EXPECT_FALSE(files.get("/broken.js").has_value());
    EXPECT_EQ(files.entries().size(), 12u);

    EXPECT_EQ(files.script_hashes("/index.html"),
              (std::vector<std::string>{"'sha256-global'", "'sha256-page'"}));
    // A page with no entry of its own gets only the global hashes.
    EXPECT_EQ(files.script_hashes("/about.html"), (std::vector<std::string>{"'sha256-global'"}));
}

// One MiB of 'x' compresses to under 1000 bytes, so the decoder must grow its output far past the
// input size. Cutting two bytes off the end, adding one trailing byte, or passing text that is not
// a stream each gives nullopt. The stream for empty text gives an empty value, not nullopt.
TEST(Brotli, DecodesOnlyOneCompleteStream) {
    std::string large(1 << 20, 'x');
    large += "end";
    Bytes stream = compress(large);
    ASSERT_LT(stream.size(), 1000u);
    EXPECT_EQ(text_of(config::decompress_brotli(stream).value()), large);

    Bytes truncated(stream.begin(), stream.end() - 2);
    EXPECT_FALSE(config::decompress_brotli(truncated).has_value());
    Bytes trailing = stream;
    trailing.push_back(0);
    EXPECT_FALSE(config::decompress_brotli(trailing).has_value());
    EXPECT_FALSE(config::decompress_brotli(bytes_of("not brotli at all")).has_value());
    EXPECT_EQ(text_of(config::decompress_brotli(compress("")).value()), "");
}

// A SHA-256 digest has 32 bytes, and base64 turns it into ceil(32 / 3) * 4 = 44 characters.
// EVP_EncodeBlock also writes a terminating NUL, and 45 bytes fit in the 64 reserved. The string
// is then cut to the count returned.
std::string sha256_base64(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_TRUE(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr));
    std::string base64(64, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                  static_cast<int>(size));
    base64.resize(static_cast<std::size_t>(written));
    return base64;
}

TEST(EmbeddedPage, ServesTheBuiltPageAndItsScriptHash) {
    const config::PageFiles files = config::embedded_page_files();

    std::optional<config::PageResponse> start = config::serve_page_request(files, "/");
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->mime_type, "text/html");
    const std::string document = text_of(start->body);

    std::vector<std::string> scripts;
    for (const auto& [key, stored] : files.entries()) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(key.starts_with("/"));
        // Calling get on each key proves that every stored stream decompresses.
        EXPECT_TRUE(files.get(key).has_value());
        if (key.starts_with("/assets/") && key.ends_with(".js")) scripts.push_back(key);
    }
    ASSERT_EQ(scripts.size(), 1u);
    // The start document loads the very bundle that is in the table.
    EXPECT_NE(document.find("src=\"" + scripts.front() + "\""), std::string::npos);

    std::optional<config::PageResponse> bundle = config::serve_page_request(files, scripts.front());
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->mime_type, "text/javascript");
    const std::vector<std::string> hashes = files.script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 1u);
    // The hash is taken over the decompressed body, not the stored compressed stream.
    EXPECT_EQ(hashes.front(), "'sha256-" + sha256_base64(bundle->body) + "'");
    // 53 = 8 for "'sha256-" + 44 base64 characters + 1 closing quote.
    EXPECT_EQ(hashes.front().size(), 53u);
}

}  // namespace
