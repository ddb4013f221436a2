/*
 * Owns GObject references in RAII form: adopt takes over a reference the caller holds, share adds
 * one, and reset or destruction drops it. The helpers below free GLib strings and errors through
 * unique_ptr deleters.
 */
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace shell::gtk {

// Owns one reference to a GObject. Move-only.
template <typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller already holds (a "transfer full" return value).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Adds a reference of its own.
    static GObjectPtr share(T* object) {
        if (object) g_object_ref(object);
        return GObjectPtr(object);
    }

    // The source is left empty, so its destructor unrefs nothing.
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        // Without this check, self-move would unref the object and then keep a dangling pointer.
        if (this != &other) {
            reset();
            m_object = std::exchange(other.m_object, nullptr);
        }
        return *this;
    }
    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    ~GObjectPtr() { reset(); }

    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

    void reset() {
        // The member is cleared before the unref, so a reentrant call during finalization sees an
        // empty pointer.
        if (m_object) g_object_unref(std::exchange(m_object, nullptr));
    }

private:
    explicit GObjectPtr(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

struct GFreeDeleter {
    void operator()(void* pointer) const { g_free(pointer); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace shell::gtk
