#pragma once

#include "support/result.h"
#include "window_shell/app.h"

#include <functional>
#include <memory>
#include <mutex>

namespace kivo::window_shell {

// A handle of the application for threads that outlive a call: it refuses work once the run loop
// has ended, so a sleeping thread never touches an application that is being torn down.
class AppHandle {
public:
    explicit AppHandle(App& app)
        : m_app(&app)
    {
    }

    // Fails when the run loop no longer takes requests. Queued work runs only inside the
    // application's own loop, so the application it is given is alive.
    [[nodiscard]] Status run_on_main_thread(std::function<void(App&)> work)
    {
        std::lock_guard lock(m_mutex);
        if (!m_app)
            return fail("the run loop no longer takes requests");
        App* app = m_app;
        m_app->run_on_main_thread([app, work = std::move(work)] { work(*app); });
        return {};
    }

    void exit(int code)
    {
        std::lock_guard lock(m_mutex);
        if (m_app)
            m_app->exit(code);
    }

    // Called once the run loop has ended, before the application goes.
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_app = nullptr;
    }

private:
    std::mutex m_mutex;
    App* m_app;
};

} // namespace kivo::window_shell
