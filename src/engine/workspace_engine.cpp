/*
 * Attaches the desktop shell to the engine running for the chosen root, or starts one engine and
 * waits until it confirms itself. A task enters at await_workspace_connection (locale check, then
 * a queued turn), which runs workspace_connection on the blocking pool. That calls
 * attach_or_start_workspace_engine under the WorkspaceStartup mutex, which chooses the root,
 * consults any existing discovery file and, only when none allows attaching, spawns the engine
 * with a built-up environment and polls its discovery. The OwnedWorkspaceStartup record persists
 * between calls, so after a time-out the child keeps running and a later call for the same root
 * resumes waiting on it instead of starting another. An exception in the locked work leaves
 * WorkspaceStartup unusable for all later calls.
 */
#include "engine/workspace_engine.h"

#include "context/flavours.h"
#include "engine/discovery_reader.h"
#include "engine/language_registry.h"
#include "engine/legacy_fixture.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/process.h"

#include <thread>
#include <utility>
#include <vector>

namespace kivo::engine {

namespace {

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] Result<std::filesystem::path> choose_root(const platform::Environment& env)
{
    // An empty value is set, and is then checked (and refused) like any other.
    if (const auto configured = env.get(std::string(context::kWorkspaceRootVariable))) {
        // A configured root must already exist as a canonical folder; nothing is created for it.
        const std::filesystem::path root(*configured);
        KIVO_TRY(platform::verify_canonical_directory(root));
        return root;
    }
    // Without a configured root, the default lives under the home's data directory; both that
    // directory and the root are created if missing, each readable by the user alone.
    KIVO_ASSIGN_OR_RETURN(const auto home, platform::resolve_home_directory(env));
    const auto data = platform::data_directory(home);
    KIVO_TRY(ensure_private_workspace_dir(data));
    const auto root = data / kDefaultRootName;
    KIVO_TRY(ensure_private_workspace_dir(root));
    return root;
}

// What an existing discovery file allows: attach (a connection), start (nothing), or a refusal.
[[nodiscard]] Result<std::optional<WorkspaceConnection>> consult_existing_discovery(const std::filesystem::path& root)
{
    const auto discovery_file = workspace_discovery_file(root);
    // Not following links: a link or anything else in the file's place is something there, and
    // only a plain absence lets a new engine start over this root.
    const auto present = platform::examine(discovery_file, platform::Links::DontFollow);
    // Absence means start; any other error examining the path is a refusal that leaves whatever is
    // there untouched.
    if (!present) {
        if (present.error().is_not_found())
            return std::optional<WorkspaceConnection> {};
        return fail(std::string(kDiscoveryUnsafe));
    }
    // A discovery file that fully validates means attach without starting anything.
    if (auto connection = validate_workspace_discovery(root))
        return std::optional<WorkspaceConnection>(std::move(*connection));
    // An invalid file is read only for its process id: a live process that fails validation is
    // refused, because starting a second engine over the same root is not allowed.
    const auto record = read_serve_discovery(discovery_file);
    if (!record)
        return fail(std::string(kDiscoveryUnsafe));
    if (is_process_alive(record->record.pid))
        return fail(std::string(kCannotAttach));
    // The record names a dead process, so a new engine may start; the stale file is not removed
    // here.
    return std::optional<WorkspaceConnection> {};
}

[[nodiscard]] Result<EnvironmentList> engine_environment(
    const std::filesystem::path& root, const std::string& locale, const WorkspaceEngineOptions& options)
{
    // The child's environment is built from scratch; only PATH and SystemRoot are copied through
    // from the shell, and only when set.
    const auto& env = options.environment;
    const auto path = env.get("PATH");
    const auto system_root = env.get("SystemRoot");
    const std::string engine_home = (root / kEngineHomePath).native();

    EnvironmentList list;
    // Both home variables point inside the root: for root /r the engine sees /r/home.
    list.emplace_back("HOME", engine_home);
    list.emplace_back("USERPROFILE", engine_home);
    list.emplace_back("KIVO_UPDATE_CHECK", "0");
    list.emplace_back("NO_COLOR", "1");
    list.emplace_back("KIVO_CLIENT_LOCALE", locale);
    KIVO_ASSIGN_OR_RETURN(const auto host_home, platform::resolve_home_directory(env));
    list.emplace_back("KIVO_WORKSPACE_HOST_HOME", host_home.native());

    KIVO_ASSIGN_OR_RETURN(const auto user_home, platform::user_home_directory(env));
    std::optional<std::filesystem::path> source;
    if (const auto value = env.get(std::string(kLegacySourceHomeVariable)))
        source = std::filesystem::path(*value);
    // An isolated candidate requires the legacy fixture; otherwise it is optional. A failed check
    // refuses the start.
    KIVO_ASSIGN_OR_RETURN(const auto legacy_home,
        engine::verify_candidate_legacy_fixture(user_home, source,
            options.isolated_candidate ? engine::LegacyFixture::Required : engine::LegacyFixture::NotRequired, env));
    // The discovery home is the legacy home for an isolated candidate, else the user's own home.
    list.emplace_back(
        "KIVO_WORKSPACE_DISCOVERY_HOME", options.isolated_candidate ? legacy_home.native() : user_home.native());
    list.emplace_back("KIVO_WORKSPACE_LEGACY_SOURCE_HOME", legacy_home.native());
    if (path)
        list.emplace_back("PATH", *path);
    if (system_root)
        list.emplace_back("SystemRoot", *system_root);
    return list;
}

[[nodiscard]] Result<platform::ChildProcess> start_engine(
    const std::filesystem::path& root, const std::string& locale, const WorkspaceEngineOptions& options)
{
    // Without the executable's folder the engine file cannot be located, so no lookup is
    // attempted.
    if (!options.executable_folder)
        return fail(std::string(kCannotResolveExecutable));
    // keep_existing_path refuses a missing entry or a folder, so a folder in the engine's place is
    // reported as unavailable.
    const auto engine = keep_existing_path(*options.executable_folder / kWorkspaceEngineName);
    if (!engine)
        return fail(std::string(kSidecarUnavailable));
    KIVO_ASSIGN_OR_RETURN(auto environment, engine_environment(root, locale, options));
    // The port the page connects to is read from the engine's discovery file once it confirms, not
    // from these arguments.
    auto child = platform::spawn_process({
        .program = *engine,
        .arguments = { "workspace", "serve", "--root", root.native(), "--port", "0" },
        .environment = std::move(environment),
        .session = platform::Session::New,
    });
    if (!child)
        return fail(std::string(kCannotStartCore));
    return std::move(*child);
}

// Polls until the record's child confirms itself, ends, or the deadline passes. A confirmed
// child leaves the record for its reaper; a time-out keeps the record and the child running.
[[nodiscard]] Result<WorkspaceConnection> await_owned_workspace_startup(
    std::optional<OwnedWorkspaceStartup>& owned, const WorkspaceEngineOptions& options)
{
    // The deadline counts from this call, so a call resuming a pending start-up gets a full wait
    // of its own. With the defaults that is 20 s polled every 50 ms, about 400 rounds.
    const auto deadline = std::chrono::steady_clock::now() + options.timings.deadline;
    for (;;) {
        const auto ended = owned->child.try_wait();
        // If the child cannot be inspected, the record is kept so a later call can try again.
        if (!ended)
            return fail(std::string(kCannotInspectStartup));
        if (*ended) {
            // A child that has ended drops the record, so the next call consults the discovery
            // afresh instead of waiting on it.
            owned.reset();
            return fail(std::string(kCoreStartupFailed));
        }
        // Validation alone is not confirmation: the file could still belong to an earlier process.
        if (auto connection = validate_workspace_discovery(owned->root)) {
            const auto discovery = read_serve_discovery(workspace_discovery_file(owned->root));
            // Only the very child that was started confirms: a discovery naming another process never does.
            if (discovery && platform::ProcessId(discovery->record.pid) == owned->child.pid()) {
                // The child is moved out before the record is reset, then handed to the reaper,
                // which owns it from here.
                auto child = std::move(owned->child);
                owned.reset();
                options.start_reaper(std::move(child));
                return std::move(*connection);
            }
        }
        // On time-out the record and the running child are kept; a later call for the same root
        // resumes waiting.
        if (std::chrono::steady_clock::now() >= deadline)
            return fail(std::string(kStartupNotConfirmed));
        std::this_thread::sleep_for(options.timings.poll_interval);
    }
}

} // namespace

std::optional<std::filesystem::path> desktop_executable_folder()
{
    const auto executable = platform::current_executable();
    // A path with no parent gives no folder to look for the engine in.
    if (!executable || !executable->has_parent_path())
        return std::nullopt;
    return executable->parent_path();
}

Result<WorkspaceConnection> WorkspaceStartup::with_lock(const Work& work)
{
    std::lock_guard lock(m_mutex);
    // Once marked unusable, the work is refused without being run.
    if (m_unusable)
        return fail(std::string(kStartupLockUnavailable));
    try {
        return work(m_owned);
    } catch (...) {
        // Marked while the mutex is still held, so no other call can run work against a record
        // that might be half updated.
        m_unusable = true;
        throw;
    }
}

bool WorkspaceStartup::is_unusable() const
{
    std::lock_guard lock(m_mutex);
    return m_unusable;
}

bool WorkspaceStartup::has_pending_startup() const
{
    std::lock_guard lock(m_mutex);
    return m_owned.has_value();
}

WorkspaceStartup& workspace_startup()
{
    // Never destroyed: a start-up may still be under way on the blocking pool while the process ends.
    static auto* startup = new WorkspaceStartup();
    return *startup;
}

WorkspaceEngineOptions workspace_engine_options(const platform::Environment& environment, bool isolated_candidate)
{
    WorkspaceEngineOptions options;
    options.environment = environment;
    options.isolated_candidate = isolated_candidate;
    options.executable_folder = desktop_executable_folder();
    return options;
}

std::optional<std::filesystem::path> keep_existing_path(const std::optional<std::filesystem::path>& path)
{
    if (!path)
        return std::nullopt;
    // Links are followed, so a link to a file is kept and a link to a folder is refused; the path
    // is returned as given, not resolved.
    const auto info = platform::examine(*path, platform::Links::Follow);
    if (!info || info->is_directory())
        return std::nullopt;
    return path;
}

Result<std::string> interface_locale(std::optional<std::string> client_locale, const WorkspaceEngineOptions& options)
{
    std::string locale = client_locale ? std::move(*client_locale) : std::string(kDefaultLocale);
    // An empty registry in the options selects the bundled one.
    const auto registry = options.language_registry.empty() ? bundled_language_registry() : options.language_registry;
    KIVO_TRY(check_interface_language(locale, registry));
    return locale;
}

Result<WorkspaceConnection> attach_or_start_workspace_engine(
    std::optional<std::string> client_locale, const WorkspaceEngineOptions& options, WorkspaceStartup& startup)
{
    // The locale is checked before the lock, so a refused locale never waits behind a start-up.
    KIVO_ASSIGN_OR_RETURN(const std::string locale, interface_locale(std::move(client_locale), options));

    return startup.with_lock([&](std::optional<OwnedWorkspaceStartup>& owned) -> Result<WorkspaceConnection> {
        // The root is chosen inside the lock; this may create the default folders.
        KIVO_ASSIGN_OR_RETURN(const auto root, choose_root(options.environment));
        // A pending start-up for a different root is refused rather than launching a second
        // engine; for the same root the wait on that child resumes.
        if (owned) {
            if (!platform::same_canonical_path(owned->root, root, platform::native_path_rules()))
                return fail(std::string(kAnotherStartupPending));
            return await_owned_workspace_startup(owned, options);
        }
        KIVO_ASSIGN_OR_RETURN(auto existing, consult_existing_discovery(root));
        if (existing)
            return std::move(*existing);
        KIVO_ASSIGN_OR_RETURN(auto child, start_engine(root, locale, options));
        // The record is stored before the wait so that, on time-out, the next call finds it and
        // does not start another engine.
        owned = OwnedWorkspaceStartup { .child = std::move(child), .root = root };
        return await_owned_workspace_startup(owned, options);
    });
}

Result<nlohmann::ordered_json> workspace_connection(std::optional<std::string> client_locale,
    const WorkspaceEngineOptions& options, WorkspaceStartup& startup, EngineConnection& connection)
{
    try {
        KIVO_ASSIGN_OR_RETURN(
            auto attached, attach_or_start_workspace_engine(std::move(client_locale), options, startup));
        // The port and token are published only after a successful attach or start.
        connection.publish(attached.port, attached.token);
        return to_json(attached);
    } catch (...) {
        // The worker broke before it had an answer; the lock it held is now unusable.
        return fail(std::string(kStartupWorkerUnavailable));
    }
}

asio::awaitable<Result<nlohmann::ordered_json>> await_workspace_connection(std::optional<std::string> client_locale,
    WorkspaceEngineOptions options, commands::AsyncRuntime& runtime, WorkspaceStartup& startup,
    EngineConnection& connection)
{
    // The locale is judged before the queue: a refused one never waits behind a start-up.
    auto locale = interface_locale(std::move(client_locale), options);
    if (!locale)
        co_return fail(locale.error());
    // A call behind a start-up under way is suspended here until that one has its answer.
    auto turn = co_await startup.turns().acquire();
    // The attach-or-start blocks for up to its deadline: it runs on the blocking pool.
    auto attach_or_start = [locale = std::move(*locale), &options, &startup, &connection]() mutable {
        return workspace_connection(std::move(locale), options, startup, connection);
    };
    auto attached = runtime.on_blocking_pool(std::move(attach_or_start));
    co_return co_await std::move(attached);
}

} // namespace kivo::engine
