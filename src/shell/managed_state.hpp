#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace shell {

// One value per type, kept for the life of the application and handed to commands.
// Used on the event-loop thread only.
class ManagedState {
public:
    // Answers false, and keeps the first value, when a value of this type is already managed.
    template <typename T, typename... Args>
    bool manage(Args&&... args) {
        auto [it, inserted] = m_values.try_emplace(std::type_index(typeid(T)));
        if (inserted) it->second = std::make_shared<T>(std::forward<Args>(args)...);
        return inserted;
    }

    template <typename T>
    T* try_get() const {
        auto it = m_values.find(std::type_index(typeid(T)));
        return it == m_values.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_values;
};

// The rejection a command answers when the state it asks for was never registered.
std::string state_not_managed_text(std::string_view parameter, std::string_view command);

}  // namespace shell
