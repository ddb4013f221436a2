#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/application.hpp"

namespace shell::gtk {

// A StatusNotifierItem through libayatana-appindicator (an XEmbed icon where no host runs),
// with a pop-up menu. The icon image is written into a private directory, in the runtime
// directory or else in the cache directory, that is removed again when the indicator goes.
class TrayIndicator {
public:
    using Activate = std::function<void(std::string_view id)>;

    static support::Result<std::unique_ptr<TrayIndicator>> create(std::string_view identifier,
                                                                  const TrayIconSpec& spec,
                                                                  Activate on_activate);
    ~TrayIndicator();

    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

private:
    TrayIndicator() = default;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace shell::gtk
