#include "shell/gtk/website_data.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace shell::gtk {
namespace {

support::Result<std::string> private_directory(const char* base, const std::string& identifier) {
    std::string path = std::string(base) + "/" + identifier;
    if (g_mkdir_with_parents(path.c_str(), 0700) != 0) {
        return support::make_error("failed to create " + path + ": " + std::strerror(errno));
    }
    // A directory left by an older build may be open to others; close it.
    if (g_chmod(path.c_str(), 0700) != 0) {
        return support::make_error("failed to protect " + path + ": " + std::strerror(errno));
    }
    return path;
}

}  // namespace

support::Result<WebsiteDataDirectories> prepare_website_data_directories(
    const std::string& identifier) {
    // Everything the web processes write below inherits this: files for the user alone.
    ::umask(0077);
    auto data = private_directory(g_get_user_data_dir(), identifier);
    if (!data) return data.error();
    auto cache = private_directory(g_get_user_cache_dir(), identifier);
    if (!cache) return cache.error();
    return WebsiteDataDirectories{std::move(data).value(), std::move(cache).value()};
}

}  // namespace shell::gtk
