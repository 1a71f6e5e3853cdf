// PKCS#11 token access: loading a vendor module for one job, C_Initialize on
// a worker under a 5-second limit, sessions, login, private-key lookup,
// CKM_RSA_PKCS signing, slot and certificate listing, the signing entry points
// (with the PC/SC road for "akisp11"), provisioning, removal and diagnostics.
//
// Two rules shape this file:
//  - C_Initialize/C_Finalize are process-wide inside a module and modules crash
//    when jobs on several threads run them at once. A context therefore holds a
//    process-wide lock on its module file from load to unload. A job that
//    hangs inside the module (a C_Sign that never returns) keeps the lock and
//    its share of the module, so nothing is unloaded under it; the jobs
//    behind it wait a bounded time and give up, jobs on other modules run on.
//  - A C_Initialize that outlived its 5 seconds is still running inside the
//    module. Its worker shares ownership of the dlopen handle, so the module
//    is never unmapped under it; when it finally returns it finalises what it
//    initialised (under the module lock) and drops its share.
#include "tev-pkcs11.h"

#include "quessel-codes.h"

#include "tev-asn1.h"
#include "tev-certificate.h"
#include "tev-commons.h"
#include "tev-logging.h"
#include "tev-pcsc.h"

#include <QCryptographicHash>
#include <QtDebug>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using tev::quessel::pkcs11::PKCS11Card;
using tev::quessel::pkcs11::SignerContext;
using tev::x509::Certificate;
using tev::logging::shownText;

namespace {

// Response codes thrown to the command layer. ERROR_TASK_TIMEOUT: the module
// stayed busy with another job.
using tev::quessel::ERROR_CANNOT_INITIALIZE_SIGNER;
using tev::quessel::ERROR_CANNOT_LOAD_DRIVER;
using tev::quessel::ERROR_NO_PUBLIC_KEY_FOUND;
using tev::quessel::ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
using tev::quessel::ERROR_NO_CERTIFICATE_WITH_SERIAL_NUMBER;
using tev::quessel::ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND;
using tev::quessel::ERROR_INVALID_PIN;
using tev::quessel::ERROR_PIN_LOCKED;
using tev::quessel::ERROR_PIN_EXPIRED;
using tev::quessel::ERROR_INVALID_DIGEST;
using tev::quessel::ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;
using tev::quessel::ERROR_INVALID_CERTIFICATE;
using tev::quessel::ERROR_TASK_TIMEOUT;
using tev::quessel::ERROR_CANNOT_OPEN_CERTIFICATE_STORAGE;

constexpr const char* kPrefix = "PKCS11 : ";
constexpr const char* kAkisDriver = "akisp11";
// kNotLoaded is used both as a CK_RV and as a response code. Callers compare it only with CKR_OK,
// and some hand it straight back as an int, such as getTokenInfo and
// initializeSigningContextForSigning.
constexpr CK_RV kNotLoaded = ERROR_CANNOT_LOAD_DRIVER;  // no module (or module not loadable)
// unloadPKCS11LibraryDynamically returns kNothingToUnload when the context holds no function list.
// listAvailablePKCS11Slots passes that value back as its own result after a failed load.
constexpr CK_RV kNothingToUnload = 7;
constexpr CK_RV kNoSession = CKR_SESSION_HANDLE_INVALID;
// findPrivateKey answers with kNoPrivateKey when it refuses a search or finds nothing.
// getPrivateKey only compares the answer with CKR_OK before it tries the next kind of search.
constexpr CK_RV kNoPrivateKey = 224;
// Passed to executeMethodWithTimeout as the number of seconds the caller waits for C_Initialize. A
// module that answers later leaves its worker running, and the job goes on as not initialised.
constexpr int kInitTimeoutSeconds = 5;
// findPKCS11Object asks for at most this many handles in a single C_FindObjects call. Every handle
// buffer handed to it must hold this many entries, as the callers' vectors do.
constexpr CK_ULONG kMaxObjects = 1024;
// The size of the stack buffer for one C_Sign answer. signDataAfterStartSessionLoginToSmartcard
// refuses a reported length of 0 or of more than this many bytes.
constexpr CK_ULONG kSignatureBufferSize = 512;

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// CKR_USER_ALREADY_LOGGED_IN counts as success, so a session that the module reports as already
// logged in goes on to sign or provision instead of failing.
bool loggedIn(CK_RV rv) { return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN; }

// corvane-universal keeps the login and object lines out of the Qt message log.
bool qtObjectLines() { return tev::logging::program() == tev::logging::Program::Service; }

// CKR_CRYPTOKI_ALREADY_INITIALIZED counts as initialised, so needsFinalize and
// context->initialized are set for it as well. The late worker below undoes only a plain CKR_OK.
bool initialisedAnswer(CK_RV rv) { return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED; }

std::string lower(std::string text) {
    // Each byte goes through unsigned char before std::tolower, which keeps bytes above 0x7F out
    // of the negative range that tolower does not accept. Only ASCII letters change.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Bytes of a returned attribute length, treating "unavailable" as nothing.
CK_ULONG usableLength(CK_ULONG length, CK_ULONG room) {
    // The module may report the length as CK_UNAVAILABLE_INFORMATION; that case gives 0 bytes.
    if (length == CK_UNAVAILABLE_INFORMATION) return 0;
    // The count is clamped to the buffer that was handed over. For example, a reported length of
    // 300 with room 256 gives 256, and 20 with room 256 gives 20.
    return std::min(length, room);
}

// Releases with free() the blocks that String_To_CK_UTF8CHAR obtains with malloc, so
// findPrivateKey can hold its label bytes in a unique_ptr.
struct FreeDeleter {
    void operator()(void* p) const { free(p); }
};

// Attribute values above this are left to the one-by-one read.
constexpr CK_ULONG kMaxAttributeLength = 1u << 24;

}  // namespace

// ---- module ownership ---------------------------------------------------------------

namespace tev {
namespace quessel {
namespace pkcs11 {
namespace detail {

// How long a job waits for a module that another job holds. A job may hold
// it for as long as its user types a PIN on a PIN pad, so the bound is well
// above that; a module that hangs in a call holds it for ever, and then the
// jobs behind it give up instead of piling up.
std::atomic<long long> moduleWaitMilliseconds{150000};

// Process-wide lock of one module file. Held across a whole job, so it is a
// flag under a short-lived mutex rather than a mutex held for the job.
struct PathLock {
    // Yes: the lock was taken after waiting. ByThisThread: this thread already holds it and
    // nothing was taken. Busy: the limit passed while another job held it.
    enum class Taken { Yes, ByThisThread, Busy };
    std::mutex guard;
    std::condition_variable freed;
    // The real lock. The mutex `guard` only protects this flag for the moment it is read or
    // written, so the flag can stay set for a whole job without a mutex staying locked.
    bool held = false;
    // Atomic because acquire reads it before taking `guard`. A thread can only find its own id
    // here while it holds the flag itself, since take and release are the only writers.
    std::atomic<std::thread::id> owner{};

    // ByThisThread (without waiting) when this thread holds it already: a
    // nested job on the same module would otherwise wait for itself. Busy
    // when another job kept it for the whole wait.
    Taken acquire(std::chrono::milliseconds limit) {
        // The same-thread check runs before waiting. A thread that waited on a flag it holds
        // itself would time out against itself for the full limit.
        if (owner.load() == std::this_thread::get_id()) return Taken::ByThisThread;
        std::unique_lock<std::mutex> lock(guard);
        // The predicate form copes with spurious wakeups. It gives false only when the flag is
        // still set when the limit runs out. With a limit of 0 the flag is checked once, and Busy
        // comes back at once if it is held.
        if (!freed.wait_for(lock, limit, [this] { return !held; })) return Taken::Busy;
        take();
        return Taken::Yes;
    }
    // For a late initialisation worker, which must finalise whatever it takes.
    bool acquireWithoutLimit() {
        // Returns false without taking anything when this thread is the holder. The caller must
        // then skip release(), so that it does not free a lock that belongs to the job it is
        // running inside.
        if (owner.load() == std::this_thread::get_id()) return false;
        std::unique_lock<std::mutex> lock(guard);
        // No limit: a late initialisation worker has to undo its C_Initialize sooner or later, so
        // it waits however long the current job takes.
        freed.wait(lock, [this] { return !held; });
        take();
        return true;
    }
    // The flag and the owner are cleared under `guard`. The notify comes after the mutex is
    // released, so the woken waiter can take `guard` at once. One waiter is woken, because only
    // one can take the flag.
    void release() {
        {
            std::lock_guard<std::mutex> lock(guard);
            held = false;
            owner.store(std::thread::id());
        }
        freed.notify_one();
    }

private:
    // Callers hold `guard` when they call this. The flag and the owner change together, so the
    // same-thread test in acquire never sees a held flag with a stale owner.
    void take() {
        held = true;
        owner.store(std::this_thread::get_id());
    }
};

// Maps each module file to its one PathLock. Entries are never removed, so every job on that file,
// including late workers, meets the same lock object.
std::shared_ptr<PathLock> pathLockFor(const std::string& path) {
    // Never destroyed: a late initialisation worker may still need it at exit.
    static auto* registryMutex = new std::mutex;
    static auto* registry = new std::map<std::string, std::shared_ptr<PathLock>>;
    std::string key = path;
    char resolved[PATH_MAX];
    // realpath makes two spellings of one file, such as a symlink and its target or "./lib.so" and
    // an absolute path, share one lock. When realpath fails, for example on a missing file, the
    // path as given is the key.
    if (realpath(path.c_str(), resolved)) key = resolved;
    std::lock_guard<std::mutex> guard(*registryMutex);
    // operator[] puts a null entry in place for a new key, and that entry is filled just below
    // while the registry mutex is still held.
    auto& lock = (*registry)[key];
    if (!lock) lock = std::make_shared<PathLock>();
    return lock;
}

// The dlopen handle; the module is unmapped when the last owner lets go.
struct LoadedModule {
    void* handle = nullptr;
    explicit LoadedModule(void* h) : handle(h) {}
    ~LoadedModule() {
        if (handle) dlclose(handle);
    }
    // Copying is disabled because a copy would call dlclose a second time on the same handle.
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
};

// One C_Initialize on its worker, shared by the context and the worker.
struct InitJob : std::enable_shared_from_this<InitJob> {
    // Running: the worker has not answered yet. Finished: it answered while the context still
    // wanted the answer. Abandoned: the context gave up, and the worker finalises a successful
    // C_Initialize on its own.
    enum class State { Running, Finished, Abandoned };
    // The worker's share of the module keeps the library mapped while C_Initialize is still
    // running inside it, even after the context has unloaded its own share.
    std::shared_ptr<LoadedModule> module;
    std::shared_ptr<PathLock> pathLock;
    CK_FUNCTION_LIST_PTR functions = nullptr;
    std::string driverName;
    std::mutex mutex;
    State state = State::Running;
    // Stays CKR_GENERAL_ERROR until the worker stores the module's answer under `mutex`.
    CK_RV rv = CKR_GENERAL_ERROR;
};

// What a job holds inside its module beyond the context's own members: the
// function list and the session handle are the context's (`owner`), read from
// there when the job is released.
struct ModuleState {
    // Points back to the context whose lease holds this state. releaseAll reads the function list
    // and session handle from there at release time, not from copies.
    const SignerContext* owner = nullptr;
    std::shared_ptr<PathLock> pathLock;
    // True only between a successful PathLock::acquire and dropModule. pathLock itself can stay
    // set afterwards, so release decisions must look at this flag.
    bool locked = false;
    std::shared_ptr<LoadedModule> module;
    std::string path;
    // C_Initialize answered OK (or already initialised) and no C_Finalize since.
    bool needsFinalize = false;
    // A C_Initialize whose outcome has not been taken over yet.
    std::shared_ptr<InitJob> pendingInit;
    // The owner's session is open (its handle stays after closing).
    bool sessionOpen = false;
    // The last load gave up waiting for the module held by another job.
    bool moduleBusy = false;

    // True while the worker may still be inside C_Initialize (an abandoned
    // worker counts as running: it cleans up after itself). A finished job's
    // outcome is taken over here.
    bool initStillRunning() {
        // With no pending job there is nothing running, and the answer is false.
        if (!pendingInit) return false;
        std::lock_guard<std::mutex> guard(pendingInit->mutex);
        if (pendingInit->state != InitJob::State::Finished) return true;
        // Taking over a finished job's answer sets needsFinalize, so the unload that comes later
        // also issues the C_Finalize for an initialisation that finished after its timeout.
        if (initialisedAnswer(pendingInit->rv)) needsFinalize = true;
        pendingInit.reset();
        return false;
    }

    // Leaves a running initialisation to its worker, which then finalises and
    // unloads on its own.
    void abandonInit() {
        // Only a Running job becomes Abandoned. A Finished job keeps its state, because its worker
        // has already decided not to clean up.
        if (!pendingInit) return;
        std::lock_guard<std::mutex> guard(pendingInit->mutex);
        if (pendingInit->state == InitJob::State::Running) pendingInit->state = InitJob::State::Abandoned;
    }

    // Drops the module share and the lock (after the session and C_Finalize).
    void dropModule() {
        // Abandon comes first so that a worker still in C_Initialize sees Abandoned and finalises
        // by itself, before this side forgets the job.
        abandonInit();
        pendingInit.reset();
        // The module share goes before the lock is released. If this was the last share, dlclose
        // runs while the file is still locked, and no other job can dlopen or initialise the same
        // module during the unmap.
        module.reset();
        needsFinalize = false;
        sessionOpen = false;
        if (locked) {
            locked = false;
            pathLock->release();
        }
    }

    // Whatever a job left open: session, initialisation, module, lock.
    void releaseAll() noexcept {
        // Nothing is called into the module unless a module share and a function list both exist.
        // An empty or half-loaded state just falls through to dropModule.
        if (CK_FUNCTION_LIST_PTR functions = module && owner ? owner->functionList : nullptr) {
            const bool running = initStillRunning();
            // While C_Initialize may still be running, neither C_CloseSession nor C_Finalize is
            // issued. The abandoned worker finalises on its own instead.
            if (sessionOpen && !running) {
                functions->C_CloseSession(owner->session);
                sessionOpen = false;
            }
            if (needsFinalize && !running) {
                functions->C_Finalize(nullptr);
                needsFinalize = false;
            }
        }
        // The log line appears only when a job ended without its orderly unload. After closeJob or
        // the unload in a signing, both `module` and `locked` are already cleared.
        if (module || locked) {
            LOG(INFO) << kPrefix << "Released the pkcs11 library " << shownText(path) << " left open by the job";
        }
        dropModule();
    }
};

}  // namespace detail

void setModuleWaitLimit(std::chrono::milliseconds limit) {
    // Negative limits are clamped to 0. A limit of 0 means a job gives up at once whenever another
    // job holds the module.
    detail::moduleWaitMilliseconds.store(std::max<long long>(limit.count(), 0));
}

std::chrono::milliseconds moduleWaitLimit() {
    return std::chrono::milliseconds(detail::moduleWaitMilliseconds.load());
}

namespace detail {

ModuleLease::ModuleLease() noexcept = default;
ModuleLease::~ModuleLease() {
    // A context destroyed with a job still open releases it here, in the order session,
    // C_Finalize, unload and lock.
    if (state) state->releaseAll();
}
ModuleLease::ModuleLease(ModuleLease&& other) noexcept : state(std::move(other.state)) {}
// Move-assignment first releases whatever this lease held. Otherwise the old job's module and lock
// would have no owner left to release them.
ModuleLease& ModuleLease::operator=(ModuleLease&& other) noexcept {
    // The self-move check keeps a lease from releasing the very state it is about to keep.
    if (this != &other) {
        if (state) state->releaseAll();
        state = std::move(other.state);
    }
    return *this;
}

}  // namespace detail
}  // namespace pkcs11
}  // namespace quessel
}  // namespace tev

using tev::quessel::pkcs11::detail::InitJob;
using tev::quessel::pkcs11::detail::ModuleState;

namespace {

// Creates the ModuleState lazily with its back-pointer to the context. Every helper goes through
// this function, so a context that never loaded anything gets a state as soon as any step asks for
// it.
ModuleState* stateOf(SignerContext* context) {
    if (!context->lease.state) {
        context->lease.state = std::make_shared<ModuleState>();
        context->lease.state->owner = context;
    }
    return context->lease.state.get();
}

// The job could not start because another job held the module too long.
bool moduleWasBusy(const SignerContext* context) {
    // False when the context has no state yet. True only after the most recent load gave up
    // waiting, because each load clears the flag before it waits.
    return context->lease.state && context->lease.state->moduleBusy;
}

// The job's way out after a failure: session, C_Finalize, unload. Each step
// runs only when there is something to release, so early exits stay quiet.
void releaseJob(SignerContext* context) {
    // Without a function list the steps below would only log failures. Whatever the lease still
    // holds, such as a lock or a module share, is released directly.
    if (!context->functionList) {
        if (context->lease.state) context->lease.state->releaseAll();
        return;
    }
    ModuleState* state = stateOf(context);
    // The session is closed before finalize and unload, because C_CloseSession needs the module
    // initialised and loaded.
    if (state->sessionOpen) endSession(context);
    finalize(context);
    unloadPKCS11LibraryDynamically(context);
}

// Owner of a job from the moment its module is loaded: leaving the scope by a
// throw, a failure or an early return releases the job through releaseJob
// (session, C_Finalize, unload, in that order), so no road can forget it. A
// step that hands the open job on to its caller says so with keep(). After a
// job's own orderly end the release finds nothing left and stays silent.
class JobOwner {
public:
    // Starts owning the job. Construct it right after the load succeeds, so that every later exit,
    // including a thrown int code, passes through releaseJob.
    explicit JobOwner(SignerContext* context) : context_(context) {}
    ~JobOwner() {
        // After keep() the destructor does nothing and the open job belongs to the caller.
        if (!context_) return;
        try {
            releaseJob(context_);
        } catch (...) {
            // Only the log can throw here (out of memory); the lease of the
            // context still releases what is left.
        }
    }
    JobOwner(const JobOwner&) = delete;
    JobOwner& operator=(const JobOwner&) = delete;
    // Hands the job to the caller. Call it only after the last step that can fail in this scope.
    void keep() { context_ = nullptr; }

private:
    SignerContext* context_;
};

// Load, initialise, open the session: how every job that works in a session
// starts. A failure throws (33, or the busy module's timeout) with nothing
// left open; `sessionFailure` heads the line of a session that did not open.
void openSessionJob(SignerContext* context, const char* sessionFailure) {
    // A failed load has already released its own state, so the throw comes before a JobOwner
    // exists. The moduleBusy flag decides between the timeout code and the listing code.
    if (loadPKCS11LibraryDynamically(context) != CKR_OK)
        throw moduleWasBusy(context) ? ERROR_TASK_TIMEOUT : ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    JobOwner job(context);
    // The initialisation result is not checked here. A still-running C_Initialize makes the
    // session step answer CKR_CRYPTOKI_NOT_INITIALIZED, and an uninitialised module refuses
    // C_OpenSession, so both surface as the session failure below.
    initializePKCS11AfterLoadingLibrary(context);
    const CK_RV rv = openSessionOnProvidedSlotOfSmartCard(context);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << sessionFailure << rv;
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    LOG(INFO) << kPrefix << "Slot ID (0): " << context->slotId;
    LOG(INFO) << kPrefix << "Session handle (0): " << context->session;
    job.keep();  // the caller works in the open session
}

// Two-step read of one attribute (length, then value).
CK_RV readAttribute(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, QByteArray* value) {
    // The value is cleared first, so any non-OK return leaves the caller with an empty array.
    value->clear();
    CK_ATTRIBUTE attribute{type, nullptr, 0};
    CK_RV rv = functions->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK) return rv;
    // An attribute reported with an unknown length is treated as absent and answered with
    // CKR_ATTRIBUTE_TYPE_INVALID, which the callers test only against CKR_OK.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION) return CKR_ATTRIBUTE_TYPE_INVALID;
    // A zero-length attribute is a success with an empty value; callers that need content check
    // isEmpty themselves.
    if (attribute.ulValueLen == 0) return CKR_OK;
    QByteArray buffer(static_cast<int>(attribute.ulValueLen), '\0');
    attribute.pValue = buffer.data();
    rv = functions->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK) return rv;
    // The buffer is trimmed to the length the second call reports, which can be smaller than the
    // first answer.
    buffer.truncate(static_cast<int>(usableLength(attribute.ulValueLen, buffer.size())));
    *value = buffer;
    return CKR_OK;
}

// Maps the PIN failures to the response codes of the command layer and sets *isCode. Any other
// CK_RV gives 0 with *isCode false.
int pinResponseCode(CK_RV rv, bool* isCode) {
    *isCode = true;
    switch (rv) {
        case CKR_PIN_INCORRECT:
        case CKR_PIN_INVALID:
            return ERROR_INVALID_PIN;
        case CKR_PIN_LOCKED:
            return ERROR_PIN_LOCKED;
        case CKR_PIN_EXPIRED:
            return ERROR_PIN_EXPIRED;
        default:
            *isCode = false;
            return 0;
    }
}

}  // namespace

[[noreturn]] void tev::quessel::pkcs11::throwLoginFailure(CK_RV rv) {
    bool isCode = false;
    const int code = pinResponseCode(rv, &isCode);
    // Two exception types leave this function. CKR_PIN_LOCKED is thrown as the int
    // ERROR_PIN_LOCKED, while something like CKR_DEVICE_ERROR is thrown as an unsigned long
    // holding the CK_RV, so catchers must handle both.
    if (isCode) throw code;
    throw static_cast<unsigned long>(rv);
}

using tev::quessel::pkcs11::throwLoginFailure;

// ---- loading, initialising, finalising ------------------------------------------

CK_RV loadPKCS11LibraryDynamically(SignerContext* context) {
    const std::string path = utf8(context->libraryPath);
    LOG(INFO) << kPrefix << "Loading library " << shownText(path);
    ModuleState* state = stateOf(context);
    // The same module is reused within a job. The lock and the initialisation it already holds
    // stay in place, and no second dlopen happens.
    if (context->functionList && state->module && state->path == path) {
        LOG(INFO) << kPrefix << "Library " << shownText(path) << " is loaded already by this job";
        return CKR_OK;
    }
    // A context holds at most one module. A different path, or a half-built state, is released in
    // full before the new lock is requested.
    if (context->functionList || state->module) releaseJob(context);
    // dlopen("") would hand back the program itself.
    if (path.empty()) {
        LOG(ERROR) << kPrefix << "Cannot Load Driver at path" << shownText(path);
        return kNotLoaded;
    }
    using tev::quessel::pkcs11::detail::PathLock;
    std::shared_ptr<PathLock> lock = tev::quessel::pkcs11::detail::pathLockFor(path);
    const std::chrono::milliseconds limit = tev::quessel::pkcs11::moduleWaitLimit();
    // The flag is reset on every load, so a timeout seen by an earlier load of this context does
    // not colour this one.
    state->moduleBusy = false;
    switch (lock->acquire(limit)) {
        case PathLock::Taken::Yes:
            break;
        // The lock is not recorded as taken, so the failed load releases nothing that belongs to
        // the outer job on this thread.
        case PathLock::Taken::ByThisThread:
            LOG(ERROR) << kPrefix << "Cannot Load Driver at path" << shownText(path)
                       << " - the library is in use by another job of this thread";
            return kNotLoaded;
        case PathLock::Taken::Busy:
            LOG(ERROR) << kPrefix << "Cannot Load Driver at path" << shownText(path)
                       << " - another job has held the library for "
                       << limit.count() << " ms";
            // Only this case sets moduleBusy, which callers turn into ERROR_TASK_TIMEOUT rather
            // than a load failure.
            state->moduleBusy = true;
            return kNotLoaded;
    }
    // The lock and path are recorded before dlopen, so any failure below releases the lock through
    // dropModule.
    state->pathLock = lock;
    state->locked = true;
    state->path = path;

    // RTLD_NOW resolves every symbol now, so a module with missing dependencies fails here and not
    // in the middle of a later PKCS#11 call.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        // dlerror is read at once, because any later dl call would replace its message.
        const char* why = dlerror();
        LOG(ERROR) << kPrefix << "Cannot Load Driver at path" << shownText(path);
        if (why) LOG(ERROR) << kPrefix << why;
        state->dropModule();
        return kNotLoaded;
    }
    state->module = std::make_shared<tev::quessel::pkcs11::detail::LoadedModule>(handle);

    // C_GetFunctionList is the only symbol looked up. Every later call goes through the function
    // list it returns.
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR functions = nullptr;
    if (!getFunctionList || getFunctionList(&functions) != CKR_OK || functions == nullptr) {
        unloadPKCS11LibraryDynamically(context);  // no function list yet: reports 7
        state->dropModule();
        return kNotLoaded;
    }
    // The function list is set only at the very end. A non-null functionList therefore always
    // comes with a module share and a held lock.
    context->functionList = functions;
    return CKR_OK;
}

CK_RV unloadPKCS11LibraryDynamically(SignerContext* context) {
    LOG(INFO) << kPrefix << "Trying to unload pkcs11 library " << shownText(context->driverName);
    // With no function list nothing is unloaded and the lease is left alone. releaseJob covers
    // that case through releaseAll instead.
    if (!context->functionList) {
        LOG(ERROR) << kPrefix << "Cannot unload not loaded pkcs11 library " << shownText(context->driverName);
        return kNothingToUnload;
    }
    ModuleState* state = stateOf(context);
    // PKCS#11 wants C_Finalize before the library goes; a job that skipped it
    // gets it here (never while C_Initialize may still run).
    if (!state->initStillRunning() && state->needsFinalize) {
        LOG(INFO) << kPrefix << "Finalizing pkcs11 library " << shownText(context->driverName) << " before unloading";
        finalize(context);
    }
    // dropModule also closes the books on the session and the lock. Clearing functionList and
    // initialized after it makes the context look unloaded to every other helper.
    state->dropModule();
    context->functionList = nullptr;
    context->initialized = false;
    LOG(INFO) << kPrefix << "Unloaded pkcs11 library " << shownText(context->driverName);
    return CKR_OK;
}

void* asyncInitializePKCS11(void* taskPointer) {
    auto* task = static_cast<tev::thread::AsyncTask*>(taskPointer);
    std::shared_ptr<InitJob> job;
    // The task mutex is taken before the argument is touched. A task that was abandoned before the
    // worker started may no longer have a live InitJob behind its argument, so the worker then
    // returns at once.
    pthread_mutex_lock(&task->mutex);
    // shared_from_this gives the worker its own share of the job, and through it of the module and
    // the path lock, for as long as C_Initialize runs.
    if (!task->abandoned) job = static_cast<InitJob*>(task->argument)->shared_from_this();
    pthread_mutex_unlock(&task->mutex);
    if (!job) return nullptr;

    const CK_RV rv = job->functions->C_Initialize(nullptr);
    const bool ok = initialisedAnswer(rv);
    if (ok) {
        LOG(INFO) << kPrefix << "Successfully async initialized pkcs11 context for " << shownText(job->driverName);
    } else {
        LOG(ERROR) << kPrefix << "Cannot async initialize pkcs11 context for " << shownText(job->driverName)
                   << " with code " << rv;
    }
    bool abandoned = false;
    {
        std::lock_guard<std::mutex> guard(job->mutex);
        job->rv = rv;
        if (job->state == InitJob::State::Abandoned) {
            abandoned = true;
        } else {
            job->state = InitJob::State::Finished;
            // The context holds the module; this share must not outlive the job
            // (its unload would otherwise happen later, on this thread).
            job->module.reset();
        }
    }
    // The waiting side is told the task has completed. No results are copied, because the answer
    // lives in the shared InitJob.
    tev::thread::completeAsyncTask(task, [] {});
    // Only a plain CKR_OK is undone. A CKR_CRYPTOKI_ALREADY_INITIALIZED answer means this call
    // initialised nothing that it would have to finalise.
    if (abandoned && ok && rv == CKR_OK) {
        // Nobody took this initialisation over: undo it before the module goes.
        const bool locked = job->pathLock->acquireWithoutLimit();
        job->functions->C_Finalize(nullptr);
        if (locked) job->pathLock->release();
        LOG(INFO) << kPrefix << "Finalized late initialization of pkcs11 library " << shownText(job->driverName);
    }
    return nullptr;  // the last share of the module may go here
}

void asyncInitializePKCS11Timeout(void* taskPointer) {
    auto* task = static_cast<tev::thread::AsyncTask*>(taskPointer);
    auto* job = static_cast<InitJob*>(task->argument);
    LOG(INFO) << kPrefix << "Timeout - Cannot initialize pkcs11 library " << shownText(job->driverName);
    // Marks the task as not done when the caller's wait runs out. The worker keeps running, and
    // the job is left Running for the context to abandon later.
    task->done = false;
}

CK_RV initializePKCS11AfterLoadingLibrary(SignerContext* context) {
    LOG(INFO) << kPrefix << "Initializing pkcs11 context for " << shownText(context->driverName);
    // initialized is cleared first, so it ends up true only on the successful paths below. Callers
    // judge the outcome by this field rather than by the return value.
    context->initialized = false;
    ModuleState* state = stateOf(context);
    // Returns CKR_OK even when nothing is loaded. The failure shows up only through initialized
    // staying false.
    if (!context->functionList || !state->module) {
        LOG(ERROR) << kPrefix << "Cannot initialize not loaded pkcs11 library " << shownText(context->driverName);
        return CKR_OK;
    }
    // A second C_Initialize is never issued while the first may still be running inside the
    // module.
    if (state->initStillRunning()) {
        LOG(ERROR) << kPrefix << "An earlier initialization of " << shownText(context->driverName)
                   << " is still running";
        return CKR_OK;
    }
    // This job already initialised the module, so the answer is reused and no second C_Initialize
    // is sent.
    if (state->needsFinalize) {
        context->initialized = true;
        return CKR_OK;
    }
    // The job carries its own copies of the module share, the lock, the function list and the
    // name, because after a timeout the worker may outlive this context.
    auto job = std::make_shared<InitJob>();
    job->module = state->module;
    job->pathLock = state->pathLock;
    job->functions = context->functionList;
    job->driverName = context->driverName;
    state->pendingInit = job;

    // Waits for the worker until it answers or five seconds pass. The state then tells which
    // happened.
    tev::thread::executeMethodWithTimeout(asyncInitializePKCS11, job.get(), kInitTimeoutSeconds,
                                          asyncInitializePKCS11Timeout);
    {
        // An answer within the limit is taken over here. For example, a module that answers OK
        // after 2 s gives initialized and needsFinalize true. One that needs 8 s is still Running
        // at this check, so pendingInit stays and initialized stays false.
        std::lock_guard<std::mutex> guard(job->mutex);
        if (job->state == InitJob::State::Finished) {
            context->initialized = initialisedAnswer(job->rv);
            state->needsFinalize = context->initialized;
            state->pendingInit.reset();
        }
    }
    return CKR_OK;
}

CK_RV finalize(SignerContext* context) {
    if (!context->functionList) {
        LOG(ERROR) << kPrefix << "Cannot finalize not loaded pkcs11 library " << shownText(context->driverName);
        return kNotLoaded;
    }
    ModuleState* state = stateOf(context);
    // The module is not finalised under a running C_Initialize. The job is abandoned instead, so
    // the worker undoes its own initialisation when it returns.
    if (state->initStillRunning()) {
        LOG(ERROR) << kPrefix << "Not finalizing " << shownText(context->driverName)
                   << " - its initialization is still running";
        state->abandonInit();
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // C_Finalize is issued even when needsFinalize is false, for example after a C_Initialize that
    // failed, and the module's answer is passed back.
    const CK_RV rv = context->functionList->C_Finalize(nullptr);
    state->needsFinalize = false;
    state->sessionOpen = false;  // C_Finalize closes every session
    context->initialized = false;
    return rv;
}

void checkReturnValue(CK_RV rv, const char* step) {
    // Only logs: the caller still decides what a failure means.
    if (rv == CKR_OK) return;
    LOG(ERROR) << kPrefix << "Error at " << step << " with code " << rv;
}

// Formats a CK_RV as lower-case hex for the Qt log lines. For example, 160 becomes "0xa0".
QString rvStr(CK_RV rv) { return QString("0x%1").arg(static_cast<qulonglong>(rv), 0, 16); }

// ---- conversions ------------------------------------------------------------------------

std::string CKUTF8CHARtoString(const CK_UTF8CHAR* bytes, int length) {
    // Copies exactly `length` bytes with no trimming, so a blank-padded PKCS#11 field keeps its
    // trailing spaces.
    if (!bytes || length <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
}

CK_UTF8CHAR* String_To_CK_UTF8CHAR(const std::string& text) {
    // At least one byte is allocated, so an empty text still gives a block that free() can take.
    // The bytes are not NUL-terminated, and the caller frees the block.
    auto* block = static_cast<CK_UTF8CHAR*>(malloc(std::max<size_t>(text.size(), 1)));
    if (block && !text.empty()) memcpy(block, text.data(), text.size());
    return block;
}

QString pkcs11FieldToQString(const CK_UTF8CHAR* data, int length) {
    if (!data) return QString();
    // Trailing spaces and NULs are dropped, then the text ends at the first NUL. For example,
    // "ABC" followed by 29 spaces in a 32-byte field gives "ABC".
    int n = std::max(length, 0);
    while (n > 0 && (data[n - 1] == ' ' || data[n - 1] == '\0')) --n;
    const auto* text = reinterpret_cast<const char*>(data);
    const size_t upToZero = strnlen(text, static_cast<size_t>(n));
    return QString::fromUtf8(text, static_cast<int>(upToZero));
}

std::string CKBYTEtoString(const CK_BYTE* bytes, int length) {
    if (!bytes || length <= 0) return std::string();
    const auto* text = reinterpret_cast<const char*>(bytes);
    // Ends at the first NUL within `length`. A label that contains a NUL is therefore cut short
    // there.
    return std::string(text, strnlen(text, static_cast<size_t>(length)));
}

// ---- sessions, login, keys, raw signing ---------------------------------------------------

CK_RV openSessionOnProvidedSlotOfSmartCard(SignerContext* context) {
    LOG(INFO) << kPrefix << "Starting session on PKCS11 device";
    if (!context->functionList) {
        LOG(ERROR) << kPrefix << "Cannot start session on PKCS11 device due to code " << kNotLoaded;
        return kNotLoaded;
    }
    ModuleState* state = stateOf(context);
    if (state->initStillRunning()) {
        LOG(ERROR) << kPrefix << "Cannot start session on PKCS11 device due to code "
                   << CKR_CRYPTOKI_NOT_INITIALIZED;
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // The int slot id from the request becomes the module's slot number.
    const auto slot = static_cast<CK_SLOT_ID>(static_cast<long>(context->slotId));
    CK_SESSION_HANDLE session = 0;
    // The serial-session flag is set as PKCS#11 expects, and the read-write flag lets the
    // provisioning entry points create and destroy objects in the same kind of session.
    CK_RV rv = context->functionList->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                    nullptr, &session);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot start session on PKCS11 device due to code " << rv;
        return rv;
    }
    // The session is recorded as open before the info query, so the release steps close it even
    // when that query fails.
    context->session = session;
    state->sessionOpen = true;
    LOG(INFO) << kPrefix << "Started session on PKCS11 device successfully";

    CK_SESSION_INFO info;
    memset(&info, 0, sizeof info);
    rv = context->functionList->C_GetSessionInfo(session, &info);
    LOG(INFO) << kPrefix << "Session Info RV: " << rv;
    LOG(INFO) << kPrefix << "Session ID: " << session;
    LOG(INFO) << kPrefix << "Session flags: " << info.flags;
    LOG(INFO) << kPrefix << "Session slot ID: " << info.slotID;
    LOG(INFO) << kPrefix << "Session state: " << info.state;
    LOG(INFO) << kPrefix << "Session ul device error: " << info.ulDeviceError;
    // The answer of C_GetSessionInfo is what the caller gets. The session is open even when that
    // answer fails, and it is closed later through sessionOpen.
    return rv;
}

CK_RV loginToSmartCardAfterStartingSessionOnSlot(SignerContext* context) {
    if (!context->functionList) return kNotLoaded;
    // strnlen stops at the first NUL, so only the bytes before it reach C_Login. For example, a
    // PIN held as "12\0" followed by "34" sends two bytes.
    const size_t pinLength = strnlen(context->pin.c_str(), context->pin.size());
    CK_RV rv;
    if (pinLength == 0) {
        // An empty PIN would only cost the card a try.
        rv = CKR_PIN_INCORRECT;
    } else {
        rv = context->functionList->C_Login(
            context->session, CKU_USER,
            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(context->pin.data())),
            static_cast<CK_ULONG>(pinLength));
    }
    // The switch only logs. The caller gets the module's CK_RV unchanged and decides through
    // loggedIn.
    switch (rv) {
        case CKR_OK:
        case CKR_USER_ALREADY_LOGGED_IN:
            if (qtObjectLines()) {
                LOG(INFO) << kPrefix << "Successfully logged in to the smartcard";
                qInfo() << "Successfully logged in to the smartcard";
            } else {
                LOG(INFO) << kPrefix << "Successfully logged in to the smart card";
            }
            break;
        case CKR_PIN_INCORRECT:
            LOG(ERROR) << kPrefix << "Provided PIN is incorrect";
            if (qtObjectLines()) qWarning() << "Provided PIN is incorrect";
            break;
        case CKR_PIN_LOCKED:
            LOG(ERROR) << kPrefix << "Provided PIN is locked";
            if (qtObjectLines()) qWarning() << "Provided PIN is locked";
            break;
        case CKR_PIN_EXPIRED:
            LOG(ERROR) << kPrefix << "Provided PIN is expired";
            if (qtObjectLines()) qWarning() << "Provided PIN is expired";
            break;
        default:
            break;
    }
    return rv;
}

namespace {

// What a step on the job's session needs: a session handle and a loaded
// module. CKR_OK, or the code the step answers without calling the module.
CK_RV sessionStepAllowed(const SignerContext* context) {
    // A session handle of 0 is refused before the module is checked. The log line names logout,
    // but the same check guards endSession as well.
    if (context->session == 0) {
        LOG(ERROR) << "No session handle is provided to logout";
        return kNoSession;
    }
    if (!context->functionList) return kNotLoaded;
    return CKR_OK;
}

}  // namespace

CK_RV logout(SignerContext* context) {
    const CK_RV allowed = sessionStepAllowed(context);
    if (allowed != CKR_OK) return allowed;
    // CKR_USER_NOT_LOGGED_IN is not logged as an error but is still returned. closeJob ignores the
    // result either way.
    const CK_RV rv = context->functionList->C_Logout(context->session);
    if (rv == CKR_OK) {
        LOG(INFO) << kPrefix << "Successfully logged out from the smart card";
    } else if (rv != CKR_USER_NOT_LOGGED_IN) {
        LOG(ERROR) << kPrefix << "Cannot log out from the smart card due to code " << rv;
    }
    return rv;
}

CK_RV endSession(SignerContext* context) {
    const CK_RV allowed = sessionStepAllowed(context);
    if (allowed != CKR_OK) return allowed;
    const CK_RV rv = context->functionList->C_CloseSession(context->session);
    if (rv == CKR_OK) {
        LOG(INFO) << kPrefix << "Successfully ended the session on the smart card";
    } else {
        LOG(ERROR) << kPrefix << "Cannot end session with ID " << context->slotId << " due to error code " << rv;
    }
    ModuleState* state = stateOf(context);
    // sessionOpen is cleared even when C_CloseSession fails, so the release steps do not try to
    // close the same handle a second time.
    state->sessionOpen = false;
    return rv;
}

namespace {

// Describes one of the four private-key searches. The three text lines feed the log, the two flags
// choose the attributes in the template, and `room` is how many handles one C_FindObjects may
// return.
struct KeySearch {
    const char* startLine;
    const char* foundLine;
    const char* noneLine;
    bool withLabel;
    bool withId;
    // `room` must not exceed 3, the size of the handle array in findPrivateKey.
    CK_ULONG room;
    // The key is taken without any tie to the certificate: use it only when
    // its public half is the certificate's.
    bool mustMatchCertificate = false;
};

bool sameUnsignedNumber(const QByteArray& a, const QByteArray& b) {
    // Leading zero bytes are skipped on both sides before the lengths and bytes are compared. For
    // example, 00 01 00 01 equals 01 00 01, and two all-zero values are equal.
    int i = 0, j = 0;
    while (i < a.size() && a[i] == '\0') ++i;
    while (j < b.size() && b[j] == '\0') ++j;
    return a.size() - i == b.size() - j &&
           memcmp(a.constData() + i, b.constData() + j, static_cast<size_t>(a.size() - i)) == 0;
}

QByteArray bignumParameter(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    // Returns an empty array when the key has no such parameter. keyBelongsToCertificate treats an
    // empty modulus or exponent as no match.
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1 || !number) return QByteArray();
    // BN_bn2bin writes the minimal big-endian form without a leading zero, which
    // sameUnsignedNumber compares with the token's bytes.
    QByteArray bytes(BN_num_bytes(number), '\0');
    BN_bn2bin(number, reinterpret_cast<unsigned char*>(bytes.data()));
    BN_free(number);
    return bytes;
}

// Answer of one key object about the certificate's public key: a match, a
// mismatch, or nothing to tell (the attributes are not on this object).
enum class KeyVerdict { Match, Mismatch, Unknown };

KeyVerdict rsaVerdict(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      const QByteArray& modulus, const QByteArray& exponent) {
    QByteArray value;
    // An object with no readable modulus has nothing to say (Unknown), and the caller then asks
    // the public-key objects.
    if (readAttribute(f, session, object, CKA_MODULUS, &value) != CKR_OK || value.isEmpty()) return KeyVerdict::Unknown;
    if (!sameUnsignedNumber(value, modulus)) return KeyVerdict::Mismatch;
    // Some modules keep no public exponent with the private key; the
    // modulus alone already names the key.
    if (readAttribute(f, session, object, CKA_PUBLIC_EXPONENT, &value) == CKR_OK && !value.isEmpty() &&
        !sameUnsignedNumber(value, exponent))
        return KeyVerdict::Mismatch;
    return KeyVerdict::Match;
}

KeyVerdict ecVerdict(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const QByteArray& point) {
    QByteArray value;
    if (readAttribute(f, session, object, CKA_EC_POINT, &value) != CKR_OK || value.isEmpty()) return KeyVerdict::Unknown;
    // PKCS#11 wraps the point in a DER OCTET STRING; older modules store it bare.
    QByteArray wrapped = QByteArray(1, '\x04');
    const int n = point.size();
    // The point is wrapped in a DER OCTET STRING header to match modules that store it that way. A
    // 65-byte point gives 04 41, a 97-byte one gives 04 61, and a 133-byte one gives 04 81 85,
    // each followed by the point itself.
    if (n < 0x80) {
        wrapped.append(static_cast<char>(n));
    } else if (n < 0x100) {
        wrapped.append('\x81').append(static_cast<char>(n));
    } else {
        wrapped.append('\x82').append(static_cast<char>(n >> 8)).append(static_cast<char>(n & 0xff));
    }
    wrapped.append(point);
    // Both the bare and the wrapped form count as a match. Any other stored value is a Mismatch.
    return value == point || value == wrapped ? KeyVerdict::Match : KeyVerdict::Mismatch;
}

// True when the private key `key` holds the public key of the certificate:
// RSA modulus and exponent, or EC point. The private key object is asked
// first; where it does not carry them (EC private keys have no point), the
// public key objects with the same CKA_ID answer. Nothing that proves the
// pairing counts as a mismatch.
bool keyBelongsToCertificate(SignerContext* context, CK_OBJECT_HANDLE key, const Certificate* certificate) {
    X509* x509 = certificate ? certificate->x509 : nullptr;
    const EVP_PKEY* publicKey = x509 ? X509_get0_pubkey(x509) : nullptr;
    // Without a parsed certificate or its public key nothing can prove the pairing, so the answer
    // is false.
    if (!publicKey) return false;
    CK_FUNCTION_LIST_PTR f = context->functionList;
    const CK_SESSION_HANDLE session = context->session;

    const bool rsa = EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA;
    const bool ec = EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_EC;
    // Only RSA and EC public keys can be compared; every other type is answered false.
    if (!rsa && !ec) return false;
    QByteArray modulus, exponent, point;
    if (rsa) {
        modulus = bignumParameter(publicKey, OSSL_PKEY_PARAM_RSA_N);
        exponent = bignumParameter(publicKey, OSSL_PKEY_PARAM_RSA_E);
        if (modulus.isEmpty() || exponent.isEmpty()) return false;
    } else {
        // The point exactly as the certificate encodes it.
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509);
        // An empty or missing public-key bit string means there is no point to compare, so the
        // answer is false.
        if (!bits || bits->length <= 0) return false;
        point = QByteArray(reinterpret_cast<const char*>(bits->data), bits->length);
    }
    auto verdictOf = [&](CK_OBJECT_HANDLE object) {
        return rsa ? rsaVerdict(f, session, object, modulus, exponent) : ecVerdict(f, session, object, point);
    };

    const KeyVerdict own = verdictOf(key);
    // A Match or Mismatch from the private key object itself settles the question, and no other
    // object is consulted.
    if (own != KeyVerdict::Unknown) return own == KeyVerdict::Match;

    QByteArray id;
    // A key without CKA_ID cannot be tied to public-key objects, so the answer is false.
    if (readAttribute(f, session, key, CKA_ID, &id) != CKR_OK || id.isEmpty()) return false;
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                             {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
    if (f->C_FindObjectsInit(session, search, 2) != CKR_OK) return false;
    // Up to four public-key objects sharing the ID are fetched, and a single match among them is
    // enough.
    CK_OBJECT_HANDLE handles[4] = {0, 0, 0, 0};
    CK_ULONG found = 0;
    if (f->C_FindObjects(session, handles, 4, &found) != CKR_OK) found = 0;
    // The search is closed whatever happened, so the session is free for the next
    // C_FindObjectsInit.
    f->C_FindObjectsFinal(session);
    for (CK_ULONG i = 0; i < std::min<CK_ULONG>(found, 4); ++i) {
        if (verdictOf(handles[i]) == KeyVerdict::Match) return true;
    }
    return false;
}

CK_RV findPrivateKey(SignerContext* context, Certificate* certificate, CK_OBJECT_HANDLE* key,
                     const KeySearch& search) {
    const std::string label = certificate ? certificate->label : std::string();
    const CK_BYTE* id = certificate ? certificate->id : nullptr;
    const CK_ULONG idLength = certificate && id ? static_cast<CK_ULONG>(certificate->idLength) : 0;

    // The start line gets the label, " and ID", or the ID bytes read as text, depending on which
    // attributes the search uses.
    std::string start = search.startLine;
    if (search.withLabel) start += label;
    if (search.withLabel && search.withId) start += " and ID";
    if (!search.withLabel && search.withId)
        start += CKBYTEtoString(id, static_cast<int>(std::min<CK_ULONG>(idLength, INT_MAX)));
    LOG(INFO) << kPrefix << start;

    // A search on an empty label or ID would match unrelated keys.
    if ((search.withLabel && label.empty()) || (search.withId && idLength == 0)) {
        LOG(ERROR) << kPrefix << search.noneLine;
        return kNoPrivateKey;
    }
    // This check comes after the empty-value refusal, so a refused search answers kNoPrivateKey
    // even when no module is loaded.
    if (!context->functionList) return kNotLoaded;

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    // The label bytes live until the function returns, so the template stays valid for
    // C_FindObjectsInit.
    std::unique_ptr<CK_UTF8CHAR, FreeDeleter> labelBytes(String_To_CK_UTF8CHAR(label));
    // The template always holds the key class, and the label and the ID only when the search uses
    // them, so `count` ends between 1 and 3.
    CK_ATTRIBUTE attributes[3];
    CK_ULONG count = 0;
    attributes[count++] = {CKA_CLASS, &keyClass, sizeof keyClass};
    if (search.withLabel) attributes[count++] = {CKA_LABEL, labelBytes.get(), label.size()};
    if (search.withId) attributes[count++] = {CKA_ID, const_cast<CK_BYTE*>(id), idLength};

    // A failed init is only logged. `found` starts at 0, so unless the module reports handles the
    // search ends as not found.
    CK_RV rv = context->functionList->C_FindObjectsInit(context->session, attributes, count);
    checkReturnValue(rv, "Find objects init");
    CK_OBJECT_HANDLE handles[3] = {0, 0, 0};
    CK_ULONG found = 0;
    rv = context->functionList->C_FindObjects(context->session, handles, search.room, &found);
    checkReturnValue(rv, "Find first object");
    // The C_FindObjectsFinal result becomes the function's result when a key is found.
    const CK_RV result = context->functionList->C_FindObjectsFinal(context->session);
    if (found == 0) {
        LOG(ERROR) << kPrefix << search.noneLine;
        return kNoPrivateKey;
    }
    // With several matches the first handle is used; more than `room` matches are never fetched.
    if (found > 1) LOG(ERROR) << kPrefix << "Multiple private keys are found " << found;
    // Only the in-queue search checks the key against the certificate. A mismatching key is
    // answered as not found, so no unrelated key signs.
    if (search.mustMatchCertificate && !keyBelongsToCertificate(context, handles[0], certificate)) {
        LOG(ERROR) << kPrefix << "The private key found in queue does not belong to the certificate"
                   << (certificate ? " with serial number " + certificate->serialNumber : std::string());
        LOG(ERROR) << kPrefix << search.noneLine;
        return kNoPrivateKey;
    }
    // A failed C_FindObjectsFinal still stores the handle, but the non-OK result makes
    // getPrivateKey go on to the next kind of search.
    if (result != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot find private key with label " << label << " due to " << result;
    } else {
        std::string foundLine = std::string(search.foundLine) + label;
        if (search.withLabel && search.withId) foundLine += " and ID";
        LOG(INFO) << kPrefix << foundLine;
    }
    *key = handles[0];
    return result;
}

}  // namespace

CK_RV getPrivateKeyByLabelAndID(SignerContext* context, Certificate* certificate, CK_OBJECT_HANDLE* key) {
    // Searches by label and CKA_ID together. Both must be non-empty, and up to three matches are
    // fetched.
    return findPrivateKey(context, certificate, key,
                          {"Looking up private key with label ", "Found private key successfully with label ",
                           "No private key is found with label and ID", true, true, 3});
}

CK_RV getPrivateKeyByLabel(SignerContext* context, Certificate* certificate, CK_OBJECT_HANDLE* key) {
    // Searches by label only, fetching up to two matches.
    return findPrivateKey(context, certificate, key,
                          {"Looking up private key with label ", "Found private key successfully with label ",
                           "No private key is found with label", true, false, 2});
}

CK_RV getPrivateKeyByID(SignerContext* context, Certificate* certificate, CK_OBJECT_HANDLE* key) {
    // Searches by CKA_ID only, fetching up to two matches. The start line then shows the ID bytes
    // read as text.
    return findPrivateKey(context, certificate, key,
                          {"Looking up private key with ID ", "Found private key successfully with label ",
                           "No private key is found with ID", false, true, 2});
}

CK_RV getPrivateKeyInQueue(SignerContext* context, Certificate* certificate, CK_OBJECT_HANDLE* key) {
    // Searches only by key class, so any private key matches. One handle is fetched, and it must
    // prove that it pairs with the certificate.
    return findPrivateKey(context, certificate, key,
                          {"Looking up private key in queue", "Found private key successfully with label ",
                           "No private key is found in queue", false, false, 1, true});
}

CK_RV getPrivateKey(SignerContext* context, Certificate* certificate, CK_OBJECT_HANDLE* key) {
    CK_OBJECT_HANDLE handle = 0;
    LOG(INFO) << kPrefix << "Looking up private key with Label and ID";
    // The searches run from the narrowest to the widest. For example, a certificate labelled
    // "x-certificate" whose key is labelled "x-private" and shares its CKA_ID fails the first two
    // searches and is found by ID.
    CK_RV rv = getPrivateKeyByLabelAndID(context, certificate, &handle);
    if (rv != CKR_OK) {
        LOG(INFO) << kPrefix << "Looking up private key with Label";
        rv = getPrivateKeyByLabel(context, certificate, &handle);
    }
    if (rv != CKR_OK) {
        LOG(INFO) << kPrefix << "Looking up private key with ID";
        rv = getPrivateKeyByID(context, certificate, &handle);
    }
    if (rv != CKR_OK) {
        LOG(INFO) << kPrefix << "Looking up private key in queue";
        rv = getPrivateKeyInQueue(context, certificate, &handle);
    }
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot find any private key for the provided certificate";
        return rv;
    }
    *key = handle;
    return CKR_OK;
}

CK_RV signDataAfterStartSessionLoginToSmartcard(SignerContext* context, QByteArray data, QByteArray* out) {
    CK_OBJECT_HANDLE key = 0;
    // Uses context->certificate, which the caller must have set. Finding the key happens here,
    // inside the logged-in session.
    CK_RV rv = getPrivateKey(context, context->certificate, &key);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot retrieve the private key - cancelling signing of raw data";
        return rv;
    }
    // CKM_RSA_PKCS adds only the PKCS#1 v1.5 padding, so `data` must already be the DigestInfo
    // that signPKCS1_Padding_1_5 builds for RSA keys.
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    rv = context->functionList->C_SignInit(context->session, &mechanism, key);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot initialize smartcard to sign";
        return rv;
    }
    CK_BYTE buffer[kSignatureBufferSize];
    CK_ULONG length = kSignatureBufferSize;
    // A single-part C_Sign: `length` goes in as the buffer size and comes back as the signature
    // size.
    rv = context->functionList->C_Sign(context->session, reinterpret_cast<CK_BYTE_PTR>(data.data()),
                                       static_cast<CK_ULONG>(data.size()), buffer, &length);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot perform signing on smartcard";
        return rv;
    }
    if (length == 0 || length > kSignatureBufferSize) {
        LOG(ERROR) << kPrefix << "Cannot perform signing on smartcard - the token returned a signature of "
                   << length << " bytes";
        return CKR_GENERAL_ERROR;
    }
    // The signature is put in front of whatever `out` already held. With an empty `out`, as
    // signDigestWithProvidedSlotAndCertificate passes it, `out` holds just the signature.
    out->prepend(QByteArray(reinterpret_cast<const char*>(buffer), static_cast<int>(length)));
    LOG(INFO) << kPrefix << "Signature length (2)" << out->size();
    return CKR_OK;
}

// ---- slots and certificates ------------------------------------------------------------------

CK_RV listSlotsAfterLoadingLibrary(SignerContext* context, std::vector<PKCS11Card>* cards) {
    LOG(INFO) << kPrefix << "Executing listSlotsAfterLoadingLibrary for " << shownText(context->driverName);
    if (!context->functionList) return kNotLoaded;
    CK_ULONG count = 0;
    // CK_TRUE asks only for slots with a token present. The first call gets the count and the
    // second fills the ids.
    CK_RV rv = context->functionList->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return rv;
    std::vector<CK_SLOT_ID> slotIds(count);
    rv = context->functionList->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
    // A slot list that is empty on the second call ends here with its CK_RV, usually CKR_OK, and
    // no cards.
    if (rv != CKR_OK || count == 0) return rv;
    // The list shrinks if the second call reports fewer slots than the first.
    slotIds.resize(std::min<size_t>(count, slotIds.size()));
    for (CK_SLOT_ID slot : slotIds) {
        CK_SLOT_INFO info;
        memset(&info, 0, sizeof info);
        rv = context->functionList->C_GetSlotInfo(slot, &info);
        // A slot whose info cannot be read is skipped. The CK_RV of the last slot asked becomes
        // the function's result.
        if (rv != CKR_OK) continue;
        PKCS11Card card;
        // The card name keeps only the characters that removeNonAlphaNumericCharacters lets
        // through. card.label here is the driver name, not the token's label.
        card.cardName = removeNonAlphaNumericCharacters(
            CKUTF8CHARtoString(info.slotDescription, sizeof info.slotDescription));
        card.label = context->driverName;
        card.driverPath = context->libraryPath;
        card.library = context->driverName;
        card.slotId = static_cast<int>(slot);
        LOG(INFO) << kPrefix << "Added token on slot " << slot << " with library " << shownText(context->driverName);
        LOG(INFO) << kPrefix << "------------- SLOT INFO ----------------";
        LOG(INFO) << kPrefix << "Card Type: " << card.cardName;
        LOG(INFO) << kPrefix << "Driver: " << shownText(card.library);
        LOG(INFO) << kPrefix << "Driver Path: " << shownText(utf8(card.driverPath));
        LOG(INFO) << kPrefix << "Label: " << card.label;
        LOG(INFO) << kPrefix << "Slot ID: " << card.slotId;
        LOG(INFO) << kPrefix << "----------------------------------------";
        cards->push_back(card);
    }
    return rv;
}

namespace tev {
namespace quessel {
namespace pkcs11 {

int listAvailablePKCS11Slots(SignerContext* context, std::vector<PKCS11Card>* cards) {
    LOG(INFO) << kPrefix << shownText(context->driverName) << " - Listing PKCS11 slots for the library "
              << shownText(utf8(context->libraryPath));
    // A failed load returns the unload's answer. With no function list that answer is
    // kNothingToUnload, so a module that cannot be loaded gives 7.
    if (loadPKCS11LibraryDynamically(context) != CKR_OK) return static_cast<int>(unloadPKCS11LibraryDynamically(context));
    initializePKCS11AfterLoadingLibrary(context);
    // An initialisation that failed or timed out still goes through finalize. A still-running
    // C_Initialize is then abandoned to its worker instead of being finalised.
    if (!context->initialized) {
        finalize(context);
        return static_cast<int>(unloadPKCS11LibraryDynamically(context));
    }
    listSlotsAfterLoadingLibrary(context, cards);
    finalize(context);
    // On success the result is the unload's CKR_OK. A failing C_GetSlotList or C_Finalize is not
    // reflected in it.
    const CK_RV unloaded = unloadPKCS11LibraryDynamically(context);
    context->functionList = nullptr;
    LOG(INFO) << kPrefix << "Successfully closed the signer context";
    LOG(INFO) << kPrefix << "Number of slots identified for driver " << shownText(utf8(context->libraryPath)) << " is "
              << cards->size();
    return static_cast<int>(unloaded);
}

int listCertificatesOnSmartCardSlot(SignerContext* context, std::vector<Certificate>* certificates) {
    openSessionJob(context, "Cancelling list of certificates - Cannot start session on smart card due to ");
    // This JobOwner takes over the open job handed on by openSessionJob's keep(), so a throw from
    // the listing still releases it.
    JobOwner job(context);
    const CK_RV rv = getSigningCertificatesOnSlot(context, certificates);
    // The session is closed and the module unloaded before the result is checked. The throw below
    // then leaves nothing open, and the JobOwner finds nothing to release.
    endSession(context);
    finalize(context);
    const CK_RV unloaded = unloadPKCS11LibraryDynamically(context);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cancelling list of certificates - Cannot get signing certificates on slot due to "
                   << rv;
        throw ERROR_CANNOT_RETRIEVE_LIST_OF_CERTIFICATES;
    }
    return static_cast<int>(unloaded);
}

}  // namespace pkcs11
}  // namespace quessel
}  // namespace tev

CK_RV getSigningCertificatesOnSlot(SignerContext* context, std::vector<Certificate>* certificates) {
    if (!context->functionList) {
        LOG(ERROR) << kPrefix << "PKCS11 driver is not loaded";
        return kNotLoaded;
    }
    LOG(INFO) << kPrefix << "Slot ID (1): " << context->slotId;
    LOG(INFO) << kPrefix << "Session handle (1): " << context->session;
    // The buffer holds kMaxObjects entries, as findPKCS11Object requires.
    std::vector<CK_OBJECT_HANDLE> handles(kMaxObjects, 0);
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    // Certificate objects stored on the token; session objects are left out.
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                 {CKA_TOKEN, &onToken, sizeof onToken}};
    CK_ULONG found = 0;
    CK_RV rv = findPKCS11Object(context, attributes, 2, &found, handles.data());
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot retrieve the list of certificates from smartcard";
        return rv;
    }
    LOG(INFO) << kPrefix << "Number of certificates found on slot " << found;
    // One unreadable object must not hide the others: it is dropped, and the
    // reading fails only when objects exist and none of them could be read.
    CK_RV lastFailure = CKR_OK;
    size_t read = 0;
    for (CK_ULONG i = 0; i < found; ++i) {
        Certificate certificate;
        const CK_RV built = buildCertificateObject(context, handles[i], &certificate);
        if (built == CKR_OK) {
            certificates->push_back(certificate);
            ++read;
        } else {
            lastFailure = built;
            LOG(ERROR) << kPrefix << "Skipping certificate object " << handles[i] << " due to " << built;
        }
    }
    // For example, three objects with one unreadable give CKR_OK with two certificates. No objects
    // give CKR_OK with none. Two objects that are both unreadable give the last failure.
    return read > 0 ? CKR_OK : lastFailure;
}

CK_RV findPKCS11Object(SignerContext* context, CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ULONG* found,
                       CK_OBJECT_HANDLE* handles) {
    *found = 0;
    if (!context->functionList) return kNotLoaded;
    CK_FUNCTION_LIST_PTR f = context->functionList;
    CK_RV rv = f->C_FindObjectsInit(context->session, attributes, count);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot initialize objects due to " << rv;
        return rv;
    }
    // One call with room for kMaxObjects handles. Objects beyond that are not reported.
    rv = f->C_FindObjects(context->session, handles, kMaxObjects, found);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot initialize objects due to " << rv;
        // The search is closed on failure, so the session does not stay stuck in a search that
        // would make the next C_FindObjectsInit fail.
        f->C_FindObjectsFinal(context->session);
        *found = 0;
        return rv;
    }
    *found = std::min(*found, kMaxObjects);
    // The object dump only informs; corvane-universal reads no attributes for it.
    const bool dump = qtObjectLines();
    if (dump) qInfo() << "Found objects on the smartcard reader";
    // The loop runs only when object lines are wanted. In other programs the handles are returned
    // without reading any attribute.
    for (CK_ULONG i = 0; dump && i < *found; ++i) {
        CK_OBJECT_CLASS objectClass = 0;
        // The first call passes null value pointers and learns only the class and the two lengths.
        CK_ATTRIBUTE probe[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                {CKA_LABEL, nullptr, 0},
                                {CKA_ID, nullptr, 0}};
        CK_RV arv = f->C_GetAttributeValue(context->session, handles[i], probe, 3);
        // CKR_ATTRIBUTE_TYPE_INVALID is accepted because it only means some attribute is missing.
        // That attribute's length then comes back as CK_UNAVAILABLE_INFORMATION and is treated as
        // empty below.
        if (arv != CKR_OK && arv != CKR_ATTRIBUTE_TYPE_INVALID) {
            qWarning().noquote() << "C_GetAttributeValue(size) failed:" << rvStr(arv);
            continue;
        }
        QByteArray label, id;
        if (probe[1].ulValueLen != CK_UNAVAILABLE_INFORMATION && probe[1].ulValueLen > 0) {
            label.resize(static_cast<int>(probe[1].ulValueLen));
            probe[1].pValue = label.data();
        } else {
            // An absent or empty attribute is asked for with a zero length, so the second call
            // writes nothing for it.
            probe[1].ulValueLen = 0;
        }
        if (probe[2].ulValueLen != CK_UNAVAILABLE_INFORMATION && probe[2].ulValueLen > 0) {
            id.resize(static_cast<int>(probe[2].ulValueLen));
            probe[2].pValue = id.data();
        } else {
            probe[2].ulValueLen = 0;
        }
        arv = f->C_GetAttributeValue(context->session, handles[i], probe, 3);
        if (arv != CKR_OK && arv != CKR_ATTRIBUTE_TYPE_INVALID) {
            qWarning().noquote() << "C_GetAttributeValue(value) failed:" << rvStr(arv);
            continue;
        }
        label.truncate(static_cast<int>(usableLength(probe[1].ulValueLen, label.size())));
        id.truncate(static_cast<int>(usableLength(probe[2].ulValueLen, id.size())));
        // Indexed by the CKO value, 0 through 4. Any other class prints as UNKNOWN(n) with its
        // number.
        static const char* const classNames[] = {"CKO_DATA", "CKO_CERTIFICATE", "CKO_PUBLIC_KEY",
                                                 "CKO_PRIVATE_KEY", "CKO_SECRET_KEY"};
        const QString className = objectClass <= 4 ? QString(classNames[objectClass])
                                                   : QString("UNKNOWN(%1)").arg(static_cast<qulonglong>(objectClass));
        // The label is shown up to its first NUL.
        const QString labelText = QString::fromUtf8(label.constData(), static_cast<int>(strnlen(label.constData(), label.size())));
        qInfo().noquote() << QString("Object=%1  Class=%2  Label=%3  CKA_ID(hex)=%4")
                                 .arg(static_cast<qulonglong>(handles[i]))
                                 .arg(className)
                                 .arg(labelText.isEmpty() ? QString("(no label)") : labelText)
                                 .arg(id.isEmpty() ? QString("(no id)") : QString::fromLatin1(id.toHex()));
    }
    // The C_FindObjectsFinal result is the function's result, so a failing final call fails the
    // search even though handles were found.
    rv = f->C_FindObjectsFinal(context->session);
    if (rv != CKR_OK)
        LOG(ERROR) << kPrefix << "Cannot initialize objects due to " << rv;
    else if (!dump)
        LOG(INFO) << kPrefix << "Retrieved PKCS11 Object successfully";
    return rv;
}

namespace {

// CKA_VALUE, CKA_LABEL and CKA_ID of one object in two calls (lengths, then
// values) instead of two calls each: every call is a round trip to the token,
// and a signing reads every certificate of the slot. False when the module
// refuses the combined read; the caller then reads them one by one.
bool readCertificateAttributes(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               QByteArray* der, QByteArray* label, QByteArray* id) {
    CK_ATTRIBUTE attributes[] = {{CKA_VALUE, nullptr, 0}, {CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}};
    // The first call passes null pointers to learn all three lengths at once. A module refusing
    // the combined form gives false here, and nothing has been filled yet.
    if (functions->C_GetAttributeValue(session, object, attributes, 3) != CKR_OK) return false;
    QByteArray* values[] = {der, label, id};
    for (int i = 0; i < 3; ++i) {
        // An unknown length, or one above kMaxAttributeLength, ends the combined read, and the
        // caller falls back to reading each attribute alone.
        if (attributes[i].ulValueLen == CK_UNAVAILABLE_INFORMATION || attributes[i].ulValueLen > kMaxAttributeLength)
            return false;
        // fill resizes each array to the reported length, so the second call has a buffer of
        // exactly that size.
        values[i]->fill('\0', static_cast<int>(attributes[i].ulValueLen));
        // A zero length is passed with a null pointer, so the module writes nothing for it.
        attributes[i].pValue = attributes[i].ulValueLen ? values[i]->data() : nullptr;
    }
    if (functions->C_GetAttributeValue(session, object, attributes, 3) != CKR_OK) return false;
    for (int i = 0; i < 3; ++i)
        values[i]->truncate(static_cast<int>(usableLength(attributes[i].ulValueLen, values[i]->size())));
    return true;
}

// The certificate of `der`, with a reference for the caller (null when the
// bytes are no certificate). OpenSSL 3 decodes a certificate's public key
// through its provider decoders on every d2i_X509, the largest single cost of
// a signing, which reads every certificate of the slot; and a token hands the
// same bytes for the same certificate every time. So parsed certificates are
// kept by their exact DER, a bounded number of them. They are only read after
// parsing, so records on several threads may share one.
X509* parsedCertificate(const QByteArray& der) {
    constexpr std::size_t kMaxKept = 64;
    static std::mutex lock;
    // Never destroyed: what it holds stays reachable until the process ends.
    static auto* kept = new std::map<QByteArray, X509*>;
    if (der.isEmpty()) return nullptr;
    {
        std::lock_guard<std::mutex> hold(lock);
        // A cache hit skips d2i_X509 entirely. The caller gets its own reference, and the cache
        // keeps its own.
        const auto found = kept->find(der);
        if (found != kept->end()) {
            X509_up_ref(found->second);
            return found->second;
        }
    }
    // Parsing happens outside the lock, so a slow decode does not hold up other threads' lookups.
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    X509* parsed = d2i_X509(nullptr, &cursor, der.size());
    if (!parsed) return nullptr;
    std::lock_guard<std::mutex> hold(lock);
    // At 64 entries the whole cache is emptied. Only the cache's own references are freed, so
    // certificates that records still hold stay valid.
    if (kept->size() >= kMaxKept) {
        for (auto& entry : *kept) X509_free(entry.second);
        kept->clear();
    }
    const auto placed = kept->emplace(der, parsed);
    if (!placed.second) {  // another thread parsed the same bytes meanwhile
        X509_free(parsed);
        parsed = placed.first->second;
    }
    // The extra reference is the caller's; the cache keeps the one taken at emplace.
    X509_up_ref(parsed);
    return parsed;
}

}  // namespace

CK_RV buildCertificateObject(SignerContext* context, CK_OBJECT_HANDLE handle, Certificate* certificate) {
    LOG(INFO) << kPrefix << "Checking certificate object " << handle;
    if (!context->functionList) return kNotLoaded;
    QByteArray der, label, id;
    const bool readTogether =
        readCertificateAttributes(context->functionList, context->session, handle, &der, &label, &id);
    // The single reads are needed only when the combined read was refused.
    CK_RV rv = readTogether ? CKR_OK : readAttribute(context->functionList, context->session, handle, CKA_VALUE, &der);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot retrieve DER value of the certificate due to " << rv;
        return rv;
    }
    initializeOpenSSL();
    // A DER that does not parse as X.509 ends the object with CKR_ATTRIBUTE_VALUE_INVALID, and
    // getSigningCertificatesOnSlot skips it.
    X509* parsed = parsedCertificate(der);
    if (!parsed) {
        LOG(ERROR) << kPrefix << "Cannot parse DER value of the certificate object " << handle;
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    tev::x509::pkcs11CertToX509Cert(parsed, certificate);  // the record owns `parsed` now

    if (!readTogether) rv = readAttribute(context->functionList, context->session, handle, CKA_LABEL, &label);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot retrieve label of the certificate due to " << rv;
        return rv;
    }
    // The label is stored up to its first NUL.
    certificate->label = CKBYTEtoString(reinterpret_cast<const CK_BYTE*>(label.constData()), label.size());
    LOG(INFO) << kPrefix << "Certificate label: " << certificate->label;

    if (!readTogether) rv = readAttribute(context->functionList, context->session, handle, CKA_ID, &id);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot retrieve ID of the certificate due to " << rv;
        return rv;
    }
    // Any previous ID is freed before the new one is set, so a record filled twice holds only the
    // latest.
    free(certificate->id);
    certificate->id = nullptr;
    certificate->idLength = 0;
    // An empty CKA_ID leaves the ID null with length 0. The label-and-ID and ID-only key searches
    // then refuse this certificate, and getPrivateKey falls back to label or queue.
    if (!id.isEmpty()) {
        certificate->id = static_cast<unsigned char*>(malloc(static_cast<size_t>(id.size())));
        // CKR_HOST_MEMORY comes after the certificate already holds its parsed X.509, and
        // getSigningCertificatesOnSlot then drops the record.
        if (!certificate->id) return CKR_HOST_MEMORY;
        memcpy(certificate->id, id.constData(), static_cast<size_t>(id.size()));
        certificate->idLength = static_cast<std::uint64_t>(id.size());
    }
    LOG(INFO) << kPrefix << "Successfully checked certificate object " << handle;
    return CKR_OK;
}

// ---- signing entry points ---------------------------------------------------------------------

namespace tev {
namespace quessel {
namespace pkcs11 {

int initializeSigningContextForSigning(SignerContext* context) {
    // The AKIS road signs through PC/SC: nothing is loaded and no session is opened, and 0 comes
    // back.
    if (context->driverName == kAkisDriver) return 0;
    LOG(INFO) << kPrefix << "Initializing the signing context with PKCS11 driver";
    CK_RV rv = loadPKCS11LibraryDynamically(context);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot load pkcs11 library due to " << rv;
        // After a failed load this unload has no function list and only reports kNothingToUnload.
        // The return value below does not depend on it.
        unloadPKCS11LibraryDynamically(context);
        return moduleWasBusy(context) ? ERROR_TASK_TIMEOUT : static_cast<int>(kNotLoaded);
    }
    // From here on, an initialisation or session failure returns with the job already released by
    // the JobOwner.
    JobOwner job(context);
    const CK_RV initResult = initializePKCS11AfterLoadingLibrary(context);
    if (!context->initialized) {
        LOG(ERROR) << kPrefix << "Cannot initialize pkcs11 library due to " << initResult;
        return ERROR_CANNOT_INITIALIZE_SIGNER;
    }
    rv = openSessionOnProvidedSlotOfSmartCard(context);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot initialize the signing context due to " << rv;
        // The session's CK_RV comes back as the int result, next to the response codes returned
        // above, so callers receive both kinds of value.
        return static_cast<int>(rv);
    }
    LOG(INFO) << kPrefix << "Initialized signing context successfully on the smart card";
    job.keep();  // the caller signs in this session
    return 0;
}

Certificate getCertificateWithProvidedSerialNumber(SignerContext* context, std::string serial) {
    if (context->driverName == kAkisDriver) {
        // On the AKIS road the certificate comes from the card layer by slot and serial, with no
        // PKCS#11 module involved.
        Certificate certificate = tev::quessel::pcsc::retrieveAKISCertificateWithSerialNumber(context->slotId, serial);
        LOG(INFO) << kPrefix << "Retrieved AKIS certificates with result: " << 0;
        return certificate;
    }
    // Any throw or failure below releases the job opened by initializeSigningContextForSigning.
    JobOwner job(context);
    std::vector<Certificate> certificates;
    const CK_RV rv = getSigningCertificatesOnSlot(context, &certificates);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot retrieve signing certificate - cancelling task";
        // When the start of the job gave up on a busy module, there is no function list and the
        // listing fails with kNotLoaded. The busy flag left by that load then turns the answer
        // into ERROR_TASK_TIMEOUT.
        if (moduleWasBusy(context)) throw ERROR_TASK_TIMEOUT;
        throw ERROR_NO_CERTIFICATE_WITH_SERIAL_NUMBER;
    }
    for (const Certificate& certificate : certificates) {
        // The serial number must match the record's text exactly, with no change of case or
        // leading zeros.
        if (certificate.serialNumber == serial) {
            job.keep();  // the caller signs with it in this session
            return certificate;
        }
    }
    LOG(ERROR) << kPrefix << "No certificate with serial number " << shownText(serial) << " on slot "
               << context->slotId;
    throw ERROR_NO_CERTIFICATE_WITH_SERIAL_NUMBER;
}

namespace {

// Whether the certificate's public key verifies what the card made: PKCS#1
// v1.5 over the bytes sent (RSA), or an ECDSA-Sig-Value over the digest (EC).
bool keyOfCertificateMadeSignature(const Certificate& certificate, const QByteArray& data,
                                   const QByteArray& signature) {
    EVP_PKEY* key = certificate.x509 ? X509_get0_pubkey(certificate.x509) : nullptr;  // owned by the certificate
    if (key == nullptr) return false;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> verifier(EVP_PKEY_CTX_new(key, nullptr),
                                                                          EVP_PKEY_CTX_free);
    // A context that cannot be made or set up for verifying counts as not verified.
    if (!verifier || EVP_PKEY_verify_init(verifier.get()) != 1) return false;
    // For RSA the PKCS#1 v1.5 verify recovers the signed block and compares it with `data` as
    // sent, which is the DigestInfo. For EC, `data` is the digest and the signature is DER.
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA &&
        EVP_PKEY_CTX_set_rsa_padding(verifier.get(), RSA_PKCS1_PADDING) != 1)
        return false;
    // Only 1 means verified; 0 and negative answers both count as failure.
    return EVP_PKEY_verify(verifier.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                           static_cast<size_t>(signature.size()),
                           reinterpret_cast<const unsigned char*>(data.constData()),
                           static_cast<size_t>(data.size())) == 1;
}

QString akisAlgorithmFor(const Certificate& certificate) {
    // Any key type that does not contain "ecc", in any case, is treated as RSA. For example, "ECC"
    // with size 384 gives "ecdsa-with-sha384", while "ECC" with size 521 falls to the default
    // "rsa-with-sha256".
    if (lower(certificate.publicKeyType).find("ecc") == std::string::npos) return "rsa-with-sha256";
    switch (certificate.publicKeySize) {
        case 128:
            return "ecdsa-with-sha1";
        case 256:
            return "ecdsa-with-sha256";
        case 384:
            return "ecdsa-with-sha384";
        case 512:
            return "ecdsa-with-sha512";
        default:
            return "rsa-with-sha256";
    }
}

}  // namespace

int signDigestWithProvidedSlotAndCertificate(SignerContext* context, tev::quessel::Signature* signature) {
    // The job ends here whatever happens: signed, refused or thrown. (The
    // AKIS road has loaded nothing, so its release finds nothing.)
    JobOwner job(context);
    // These checks come before either road, so a request without a certificate never reaches the
    // card.
    if (!context->certificate || !signature) {
        LOG(ERROR) << kPrefix << "Cannot sign without a signing certificate";
        throw ERROR_NO_CERTIFICATE_WITH_SERIAL_NUMBER;
    }
    Certificate* certificate = context->certificate;
    if (context->driverName == kAkisDriver) {
        LOG(INFO) << kPrefix << "Using AKIS APDU as signer";
        // The card layer gets the PIN, the serial, the algorithm and the data to sign, and writes
        // the signature into the request. A result of 0 means signed.
        const int result = tev::quessel::pcsc::signWithAKISCertificate(
            context->slotId, context->pin, certificate->serialNumber, akisAlgorithmFor(*certificate),
            signature->data, &signature->signature);
        if (result != 0) {
            LOG(ERROR) << kPrefix << "Cancelling signing due to error code " << result;
            // A request without a PIN, or with one holding a NUL (which the card
            // layer does not send either), is refused as the PKCS#11 road
            // refuses an empty PIN, with the response code itself, which both
            // endpoints answer.
            const bool unusablePin = context->pin.empty() || context->pin.find('\0') != std::string::npos;
            if (result == ERROR_INVALID_PIN && unusablePin) throw ERROR_INVALID_PIN;
            // PC/SC failures come back as negative ints (0x8010xxxx); keep
            // their 32-bit form rather than a sign-extended 64-bit value.
            throw static_cast<unsigned long>(static_cast<uint32_t>(result));
        }
        // The certificate was read from a card before this signature was made;
        // should another card have taken its place in the reader since (or a
        // card hold a certificate of another key), an answer carrying both
        // would verify nowhere. The next request reads the card again.
        if (!keyOfCertificateMadeSignature(*certificate, signature->data, signature->signature)) {
            LOG(ERROR) << kPrefix << "The signature of the card does not verify with the certificate with serial number "
                       << certificate->serialNumber << "; nothing is answered with it";
            // The certificate record is dropped from the card layer and the signature cleared, so
            // neither reaches the caller. The next request reads the card again.
            tev::quessel::pcsc::forgetAKISCertificate(certificate->serialNumber);
            signature->signature.clear();
            throw ERROR_NO_PRIVATE_KEY_FOUND_CORRESPONDING_TO_PUBLIC_KEY;
        }
        return 0;
    }

    // The expiry check runs only on the PKCS#11 road; the AKIS road has already returned above.
    if (certificate->isExpired) {
        LOG(ERROR) << kPrefix << "Cannot sign with an expired certificate with serial number "
                   << certificate->serialNumber;
        throw ERROR_CERTIFICATE_NO_TRUSTED_CERT_FOUND;
    }
    CK_RV rv = loginToSmartCardAfterStartingSessionOnSlot(context);
    if (!loggedIn(rv)) {
        LOG(ERROR) << kPrefix << "Cancelling signing due to error code " << rv;
        // The throw leaves through the JobOwner, which closes the session, finalises and unloads.
        throwLoginFailure(rv);
    }
    rv = signDataAfterStartSessionLoginToSmartcard(context, signature->data, &signature->signature);
    if (rv != CKR_OK) {
        LOG(ERROR) << kPrefix << "Cannot sign raw data due to " << rv;
        // A signing failure is thrown as the CK_RV in an unsigned long, for example one from
        // C_SignInit or C_Sign, or the kNoPrivateKey from the key search.
        throw static_cast<unsigned long>(rv);
    }
    LOG(INFO) << kPrefix << "Successfully signed the data";

    // In the orderly end each step's failure is only logged and the result stays 0. The JobOwner
    // then finds nothing left to release.
    rv = logout(context);
    if (rv != CKR_OK) LOG(ERROR) << kPrefix << "Cannot logout from smartcard due to " << rv;
    rv = endSession(context);
    if (rv != CKR_OK) LOG(ERROR) << kPrefix << "Cannot end session due to " << rv;
    rv = finalize(context);
    if (rv != CKR_OK) LOG(ERROR) << kPrefix << "Cannot finalize PKCS11 task due to " << rv;
    rv = unloadPKCS11LibraryDynamically(context);
    if (rv != CKR_OK) LOG(ERROR) << kPrefix << "Cannot unload library due to " << rv;
    return 0;
}

int signPKCS1_Padding_1_5(const std::string& driverName, const QString& modulePath, const std::string& pin,
                          std::string serial, int slotId, const QByteArray& digest, QByteArray* out) {
    // A fresh context per call. Its lease releases anything left open when the unique_ptr destroys
    // it at return, after the certificate and the JobOwner below.
    auto context = std::make_unique<SignerContext>();
    context->driverName = driverName;
    context->libraryPath = modulePath;
    context->pin = pin;
    context->slotId = slotId;

    // The result is not checked here. A failed start leaves no function list, and
    // getCertificateWithProvidedSerialNumber turns that into ERROR_TASK_TIMEOUT or
    // ERROR_NO_CERTIFICATE_WITH_SERIAL_NUMBER.
    initializeSigningContextForSigning(context.get());
    Certificate certificate = getCertificateWithProvidedSerialNumber(context.get(), serial);
    // The context points at this local certificate, which lives until the signing returns.
    context->certificate = &certificate;
    // Covers the digest and key-type checks below, which can throw while the job is open.
    JobOwner job(context.get());

    tev::quessel::Signature signature;
    const std::string keyType = lower(certificate.publicKeyType);
    if (keyType.find("rsa") != std::string::npos) {
        // RSA signing accepts only a 32-byte digest. A 48-byte digest, for example, is refused
        // with ERROR_INVALID_DIGEST before the card is used.
        if (digest.size() != 32) {
            LOG(ERROR) << kPrefix << "Cannot sign a digest of " << digest.size()
                       << " bytes with an RSA key - a SHA-256 digest of 32 bytes is expected";
            throw ERROR_INVALID_DIGEST;
        }
        // Builds the DigestInfo as hex text: SEQUENCE { SEQUENCE { SHA-256 OID, NULL }, OCTET
        // STRING digest }. In DER this is 51 bytes, 19 of header followed by the 32 digest bytes.
        const QString digestInfo = tev::asn1::encodeSequenceOf(
            {tev::asn1::encodeSequenceOf(
                 {tev::asn1::encodeObjectIdentifier({2, 16, 840, 1, 101, 3, 4, 2, 1}), tev::asn1::encodeNull()}),
             tev::asn1::encodeOctetString(digest)});
        char* bytes = nullptr;
        int length = 0;
        // The hex becomes malloc'd bytes, which are copied into signature.data and then freed.
        hexStringToByteArray(digestInfo.toStdString(), &bytes, &length);
        signature.data = QByteArray(bytes, length);
        free(bytes);
    } else if (keyType.find("ecc") != std::string::npos) {
        // For ECC keys the bare digest is what the card signs.
        signature.data = digest;
    } else {
        LOG(ERROR) << kPrefix << "Cannot sign with a key of type \"" << certificate.publicKeyType
                   << "\" - only RSA and ECC keys are supported";
        throw ERROR_INVALID_CERTIFICATE;
    }
    // From here the signing owns the job; its own JobOwner ends it whatever happens.
    job.keep();  // the signing ends the job itself
    const int result = signDigestWithProvidedSlotAndCertificate(context.get(), &signature);
    *out = signature.signature;
    return result;
}

}  // namespace pkcs11
}  // namespace quessel
}  // namespace tev

// ---- provisioning --------------------------------------------------------------------------------

namespace {

// Load, initialise, session, login; every failure releases what was opened
// and throws (33 module/session, 27/38/39 or the CK_RV for the login).
void openLoggedInJob(SignerContext* context, const char* sessionFailure) {
    // openSessionJob throws with nothing open or hands the open session on. The JobOwner below
    // then covers the login.
    openSessionJob(context, sessionFailure);
    JobOwner job(context);
    const CK_RV rv = loginToSmartCardAfterStartingSessionOnSlot(context);
    if (!loggedIn(rv)) {
        LOG(ERROR) << kPrefix << "Cancelling signing due to error code " << rv;
        throwLoginFailure(rv);
    }
    // keep() runs only after a successful login, so ObjectJob's destructor is the one that closes
    // the job.
    job.keep();  // the caller works in the logged-in session
}

void openObjectJob(SignerContext* context) {
    openLoggedInJob(context, "Cancelling list of objects - Cannot start session on smart card due to ");
}

// Logout, session, C_Finalize, unload; results do not change the job's result.
void closeJob(SignerContext* context) {
    // Does nothing when no module is loaded, so calling it after an earlier release is harmless.
    if (!context->functionList) return;
    // The logout comes before C_CloseSession. Its CKR_USER_NOT_LOGGED_IN or any other answer is
    // ignored.
    logout(context);
    if (context->lease.state && context->lease.state->sessionOpen) endSession(context);
    finalize(context);
    unloadPKCS11LibraryDynamically(context);
}

// A logged-in object job for the length of a scope: opened on construction
// (a failure is thrown, with nothing left open), closed on every way out.
class ObjectJob {
public:
    // A constructor that throws does not run the destructor, so closeJob runs only for jobs that
    // opened. openObjectJob has already released everything on failure.
    explicit ObjectJob(SignerContext* context) : context_(context) { openObjectJob(context); }
    ~ObjectJob() {
        try {
            closeJob(context_);
        } catch (...) {
            // Only the log can throw here; the context's lease releases the rest.
        }
    }
    ObjectJob(const ObjectJob&) = delete;
    ObjectJob& operator=(const ObjectJob&) = delete;

private:
    SignerContext* context_;
};

// Every object on the token, as the job's session sees it; a failed search
// is logged here.
CK_RV findTokenObjects(SignerContext* context, std::vector<CK_OBJECT_HANDLE>* handles, CK_ULONG* found) {
    // The buffer is sized to kMaxObjects as findPKCS11Object requires. The only filter is
    // CKA_TOKEN, so keys, certificates and data objects all match.
    handles->assign(kMaxObjects, 0);
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {{CKA_TOKEN, &onToken, sizeof onToken}};
    const CK_RV rv = findPKCS11Object(context, attributes, 1, found, handles->data());
    if (rv != CKR_OK) LOG(ERROR) << kPrefix << "Cannot retrieve the list of objects from smartcard";
    return rv;
}

// A template under construction; values it points to live as long as it does.
class Template {
public:
    // Each value lives in its own heap cell. Growing the vectors, or returning the Template by
    // value, leaves the pointers stored in attributes_ valid.
    void add(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        ulongs_.push_back(std::make_unique<CK_ULONG>(value));
        attributes_.push_back({type, ulongs_.back().get(), sizeof(CK_ULONG)});
    }
    void addBool(CK_ATTRIBUTE_TYPE type, bool value) {
        bools_.push_back(std::make_unique<CK_BBOOL>(value ? CK_TRUE : CK_FALSE));
        attributes_.push_back({type, bools_.back().get(), sizeof(CK_BBOOL)});
    }
    void addBytes(CK_ATTRIBUTE_TYPE type, const QByteArray& bytes) {
        blobs_.push_back(std::make_unique<QByteArray>(bytes));
        QByteArray& kept = *blobs_.back();
        // An empty value is passed as a null pointer with length 0.
        attributes_.push_back({type, kept.isEmpty() ? nullptr : kept.data(), static_cast<CK_ULONG>(kept.size())});
    }
    CK_ATTRIBUTE* data() { return attributes_.data(); }
    CK_ULONG size() const { return static_cast<CK_ULONG>(attributes_.size()); }

private:
    std::vector<CK_ATTRIBUTE> attributes_;
    std::vector<std::unique_ptr<CK_ULONG>> ulongs_;
    std::vector<std::unique_ptr<CK_BBOOL>> bools_;
    std::vector<std::unique_ptr<QByteArray>> blobs_;
};

Template publicKeyTemplate(const QByteArray& ckaId, const QString& label, const QByteArray& modulus,
                           const QByteArray& publicExponent) {
    // A public RSA key object on the token, readable without login and allowed to verify. The
    // label is used exactly as given.
    Template t;
    t.add(CKA_CLASS, CKO_PUBLIC_KEY);
    t.add(CKA_KEY_TYPE, CKK_RSA);
    t.addBool(CKA_TOKEN, true);
    t.addBool(CKA_PRIVATE, false);
    t.addBool(CKA_VERIFY, true);  // CKA_SIGN is no public-key attribute
    t.addBytes(CKA_ID, ckaId);
    t.addBytes(CKA_LABEL, label.toUtf8());
    t.addBytes(CKA_MODULUS, modulus);
    t.addBytes(CKA_PUBLIC_EXPONENT, publicExponent);
    return t;
}

Template privateKeyTemplate(const QByteArray& ckaId, const QString& label, const QByteArray& prime1,
                            const QByteArray& prime2, const QByteArray& exponent1, const QByteArray& exponent2,
                            const QByteArray& coefficient, const QByteArray& privateModulus,
                            const QByteArray& privateExponent, const QByteArray& publicExponent = QByteArray()) {
    // A private RSA key object on the token with its CRT parts, which requires login to use and is
    // allowed to sign.
    Template t;
    t.add(CKA_CLASS, CKO_PRIVATE_KEY);
    t.add(CKA_KEY_TYPE, CKK_RSA);
    t.addBool(CKA_TOKEN, true);
    t.addBool(CKA_PRIVATE, true);
    t.addBool(CKA_SIGN, true);
    t.addBytes(CKA_ID, ckaId);
    t.addBytes(CKA_LABEL, label.toUtf8());
    t.addBytes(CKA_PRIME_1, prime1);
    t.addBytes(CKA_PRIME_2, prime2);
    t.addBytes(CKA_EXPONENT_1, exponent1);
    t.addBytes(CKA_EXPONENT_2, exponent2);
    t.addBytes(CKA_COEFFICIENT, coefficient);
    t.addBytes(CKA_MODULUS, privateModulus);
    // PKCS#11 requires it for an RSA private key made with C_CreateObject.
    if (!privateExponent.isEmpty()) t.addBytes(CKA_PRIVATE_EXPONENT, privateExponent);
    // Modules that blind RSA operations (SoftHSM over OpenSSL 3) cannot sign
    // with a private key that lacks its public exponent.
    if (!publicExponent.isEmpty()) t.addBytes(CKA_PUBLIC_EXPONENT, publicExponent);
    return t;
}

CK_RV createObject(SignerContext* context, Template& t, CK_OBJECT_HANDLE* handle) {
    CK_OBJECT_HANDLE created = 0;
    const CK_RV rv = context->functionList->C_CreateObject(context->session, t.data(), t.size(), &created);
    // The handle is written even on failure, and then holds 0 unless the module wrote something
    // else.
    if (handle) *handle = created;
    return rv;
}

bool splitCertificate(const QByteArray& der, QByteArray* subject, QByteArray* issuer, QByteArray* serial) {
    // All three parts must come out non-empty. Otherwise the certificate counts as unreadable.
    if (!tev::x509::extractSubjectIssuerSerialDerFromCertDer(der, subject, issuer, serial) || subject->isEmpty() ||
        issuer->isEmpty() || serial->isEmpty()) {
        LOG(ERROR) << kPrefix << "Cannot extract SUBJECT/ISSUER/SERIAL from certificate DER";
        return false;
    }
    return true;
}

// Creates the two keys of a pair; 0 or the failing C_CreateObject's CK_RV.
CK_RV createKeyPair(SignerContext* context, const QByteArray& ckaId, const QString& label, const QByteArray& modulus,
                    const QByteArray& publicExponent, const QByteArray& prime1, const QByteArray& prime2,
                    const QByteArray& exponent1, const QByteArray& exponent2, const QByteArray& coefficient,
                    const QByteArray& privateModulus, const QByteArray& privateExponent) {
    // The labels get "-public" and "-private" suffixes, and both keys share ckaId. The public key
    // is created first, so when the private key is refused its CK_RV comes back with the public
    // object already on the token.
    Template pub = publicKeyTemplate(ckaId, label + "-public", modulus, publicExponent);
    CK_RV rv = createObject(context, pub, nullptr);
    if (rv != CKR_OK) {
        qDebug().nospace() << "!! cannot import public key due to error code " << rv;
        return rv;
    }
    qDebug() << "Imported public key successfully";
    Template priv = privateKeyTemplate(ckaId, label + "-private", prime1, prime2, exponent1, exponent2,
                                       coefficient, privateModulus, privateExponent, publicExponent);
    rv = createObject(context, priv, nullptr);
    if (rv != CKR_OK) {
        qDebug().nospace() << "!! cannot import private key due to error code " << rv;
        return rv;
    }
    qDebug() << "Imported private key successfully";
    return CKR_OK;
}

}  // namespace

namespace tev {
namespace quessel {
namespace pkcs11 {

int storeRsaPublicKey(SignerContext* context, const QByteArray& ckaId, const QString& label,
                      const QByteArray& modulus, const QByteArray& publicExponent) {
    // The object job logs in before the object is created and logs out, closes, finalises and
    // unloads when the function returns. A failure to open is thrown from here.
    ObjectJob job(context);
    Template t = publicKeyTemplate(ckaId, label, modulus, publicExponent);
    // The CK_RV of C_CreateObject comes back as an int.
    const CK_RV rv = createObject(context, t, nullptr);
    return static_cast<int>(rv);
}

int storeRsaPrivateKey(SignerContext* context, const QByteArray& ckaId, const QString& label,
                       const QByteArray& prime1, const QByteArray& prime2, const QByteArray& exponent1,
                       const QByteArray& exponent2, const QByteArray& coefficient,
                       const QByteArray& privateModulus, const QByteArray& privateExponent) {
    ObjectJob job(context);
    // No public exponent is passed, so the private key object has none.
    Template t = privateKeyTemplate(ckaId, label, prime1, prime2, exponent1, exponent2, coefficient,
                                    privateModulus, privateExponent);
    const CK_RV rv = createObject(context, t, nullptr);
    return static_cast<int>(rv);
}

int storeRsaKeyPair(SignerContext* context, const QByteArray& ckaId, const QString& label,
                    const QByteArray& modulus, const QByteArray& publicExponent, const QByteArray& prime1,
                    const QByteArray& prime2, const QByteArray& exponent1, const QByteArray& exponent2,
                    const QByteArray& coefficient, const QByteArray& privateModulus,
                    const QByteArray& privateExponent) {
    ObjectJob job(context);
    // Returns 0 or the CK_RV of the first C_CreateObject that failed.
    const CK_RV rv = createKeyPair(context, ckaId, label, modulus, publicExponent, prime1, prime2, exponent1,
                                   exponent2, coefficient, privateModulus, privateExponent);
    if (rv == CKR_OK) qDebug() << "Successfully completed importing of the key pair";
    return static_cast<int>(rv);
}

int storeRsaKeyPairAndCertificate(SignerContext* context, const QByteArray& ckaId, const QString& label,
                                  const QByteArray& modulus, const QByteArray& publicExponent,
                                  const QByteArray& prime1, const QByteArray& prime2, const QByteArray& exponent1,
                                  const QByteArray& exponent2, const QByteArray& coefficient,
                                  const QByteArray& privateModulus, const QByteArray& privateExponent,
                                  const QByteArray& certificateDer) {
    ObjectJob job(context);
    // A certificate that cannot be read must not leave two keys behind.
    QByteArray subject, issuer, serial;
    if (!splitCertificate(certificateDer, &subject, &issuer, &serial)) {
        // The certificate is checked before any key exists, and an unreadable one is answered
        // without touching the token.
        return ERROR_CANNOT_OPEN_CERTIFICATE_STORAGE;  // the certificate cannot be read
    }
    CK_RV rv = createKeyPair(context, ckaId, label, modulus, publicExponent, prime1, prime2, exponent1, exponent2,
                             coefficient, privateModulus, privateExponent);
    if (rv == CKR_OK) {
        // The certificate shares ckaId with both keys and is labelled with the "-certificate"
        // suffix. A later signing therefore finds its key by CKA_ID, since the labels differ.
        Template t;
        t.add(CKA_CLASS, CKO_CERTIFICATE);
        t.add(CKA_CERTIFICATE_TYPE, CKC_X_509);
        t.addBool(CKA_TOKEN, true);
        t.addBytes(CKA_ID, ckaId);
        t.addBytes(CKA_LABEL, (label + "-certificate").toUtf8());
        t.addBytes(CKA_VALUE, certificateDer);
        t.addBytes(CKA_SUBJECT, subject);  // required for an X.509 certificate object
        rv = createObject(context, t, nullptr);
        if (rv != CKR_OK) {
            qDebug().nospace() << "!! cannot import certificate object due to error code " << rv;
        } else {
            qDebug() << "Imported certificate object successfully";
            qDebug() << "Successfully completed importing of the key pair and certificate";
        }
    }
    return static_cast<int>(rv);
}

int storeRsaCertificate(SignerContext* context, const QByteArray& ckaId, const QString& label,
                        const QByteArray& certificateDer) {
    ObjectJob job(context);
    QByteArray subject, issuer, serial;
    // The subject, issuer and serial extracted here all go into the certificate object below.
    if (!splitCertificate(certificateDer, &subject, &issuer, &serial)) {
        return ERROR_CANNOT_OPEN_CERTIFICATE_STORAGE;  // the certificate cannot be read
    }
    Template t;
    t.add(CKA_CLASS, CKO_CERTIFICATE);
    t.add(CKA_CERTIFICATE_TYPE, CKC_X_509);
    t.addBool(CKA_TOKEN, true);
    t.addBool(CKA_PRIVATE, false);
    t.addBytes(CKA_ID, ckaId);
    t.addBytes(CKA_LABEL, (label + "-certificate").toUtf8());
    t.addBytes(CKA_SUBJECT, subject);
    t.addBytes(CKA_ISSUER, issuer);
    t.addBytes(CKA_SERIAL_NUMBER, serial);
    t.addBytes(CKA_VALUE, certificateDer);
    CK_OBJECT_HANDLE created = 0;
    // The handle of the new object is not used after the call; only the CK_RV comes back.
    const CK_RV rv = createObject(context, t, &created);
    return static_cast<int>(rv);
}

int generateRsaKeyPair(SignerContext* context, const QByteArray& ckaId, const QString& label,
                       QByteArray* modulusOut, QByteArray* exponentOut) {
    ObjectJob job(context);
    Template pub;
    pub.add(CKA_CLASS, CKO_PUBLIC_KEY);
    pub.add(CKA_KEY_TYPE, CKK_RSA);
    pub.addBool(CKA_TOKEN, true);
    pub.addBool(CKA_PRIVATE, false);
    pub.addBytes(CKA_LABEL, (label + "-publickey").toUtf8());
    pub.addBytes(CKA_ID, ckaId);
    pub.addBool(CKA_ENCRYPT, true);
    pub.addBool(CKA_VERIFY, true);
    pub.addBool(CKA_WRAP, false);
    // The token generates a 2048-bit RSA pair with public exponent 65537, both keys on the token
    // and sharing ckaId.
    pub.add(CKA_MODULUS_BITS, 2048);
    pub.addBytes(CKA_PUBLIC_EXPONENT, QByteArray::fromHex("010001"));
    Template priv;
    priv.add(CKA_CLASS, CKO_PRIVATE_KEY);
    priv.add(CKA_KEY_TYPE, CKK_RSA);
    priv.addBool(CKA_TOKEN, true);
    priv.addBool(CKA_PRIVATE, true);
    priv.addBytes(CKA_LABEL, (label + "-privatekey").toUtf8());
    priv.addBytes(CKA_ID, ckaId);
    // The private key is sensitive and not extractable, so its parts can never be read back. Only
    // the public half is read below.
    priv.addBool(CKA_SENSITIVE, true);
    priv.addBool(CKA_EXTRACTABLE, false);
    priv.addBool(CKA_SIGN, true);
    priv.addBool(CKA_DECRYPT, true);
    priv.addBool(CKA_UNWRAP, false);

    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    CK_RV rv = context->functionList->C_GenerateKeyPair(context->session, &mechanism, pub.data(), pub.size(),
                                                        priv.data(), priv.size(), &publicKey, &privateKey);
    if (rv != CKR_OK) {
        qWarning().nospace() << "Cannot generate key pair on the smartcard reader due to error with code " << rv;
        return static_cast<int>(rv);
    }
    qInfo() << "Generated key pair successfully on the smartcard reader";

    // The first read learns the two lengths, and the second fills buffers of those sizes.
    CK_ATTRIBUTE readBack[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PUBLIC_EXPONENT, nullptr, 0}};
    rv = context->functionList->C_GetAttributeValue(context->session, publicKey, readBack, 2);
    // An unknown length, or one that does not fit an int, is answered as CKR_ATTRIBUTE_SENSITIVE,
    // and nothing is returned to the caller.
    if (rv == CKR_OK &&
        (readBack[0].ulValueLen == CK_UNAVAILABLE_INFORMATION || readBack[1].ulValueLen == CK_UNAVAILABLE_INFORMATION ||
         readBack[0].ulValueLen > INT_MAX || readBack[1].ulValueLen > INT_MAX))
        rv = CKR_ATTRIBUTE_SENSITIVE;
    QByteArray modulus, exponent;
    if (rv == CKR_OK) {
        modulus.resize(static_cast<int>(readBack[0].ulValueLen));
        exponent.resize(static_cast<int>(readBack[1].ulValueLen));
        readBack[0].pValue = modulus.isEmpty() ? nullptr : modulus.data();
        readBack[1].pValue = exponent.isEmpty() ? nullptr : exponent.data();
        rv = context->functionList->C_GetAttributeValue(context->session, publicKey, readBack, 2);
    }
    if (rv != CKR_OK) {
        qWarning().nospace() << "Cannot retrieve generated public key from smartcard reader due to error with code "
                             << rv;
        return static_cast<int>(rv);
    }
    modulus.truncate(static_cast<int>(usableLength(readBack[0].ulValueLen, modulus.size())));
    exponent.truncate(static_cast<int>(usableLength(readBack[1].ulValueLen, exponent.size())));
    qInfo() << "Read public key from smartcard reader successfully";
    // The modulus and exponent are appended to whatever the outputs already held.
    modulusOut->append(modulus);
    exponentOut->append(exponent);
    qInfo() << "Public Modulus len =" << modulusOut->size();
    qInfo().noquote() << "Public Exponent =" << exponentOut->toHex();
    return 0;
}

// ---- object listing and removal -----------------------------------------------------------------

int verifyPIN(SignerContext* context) {
    // Opens a session without logging in yet, so the login result can be returned instead of
    // thrown.
    openSessionJob(context, "Cancelling login - Cannot start session on smart card due to ");
    JobOwner job(context);
    const CK_RV rv = loginToSmartCardAfterStartingSessionOnSlot(context);
    if (!loggedIn(rv)) {
        LOG(ERROR) << kPrefix << "Cannot login due to error code " << rv;
        // A refused PIN comes back as its CK_RV, for example CKR_PIN_INCORRECT for an empty PIN.
        // The JobOwner then closes the session, finalises and unloads.
        return static_cast<int>(rv);
    }
    // On success the job is closed here, and the JobOwner finds nothing left.
    closeJob(context);
    return 0;
}

int listAllObjectsWithLogin(SignerContext* context) {
    ObjectJob job(context);
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_ULONG found = 0;
    // Only the count is reported. The object lines come from findPKCS11Object in programs that
    // show them.
    const CK_RV rv = findTokenObjects(context, &handles, &found);
    if (rv != CKR_OK) return static_cast<int>(rv);
    LOG(INFO) << kPrefix << "Number of objects found on slot " << found;
    if (qtObjectLines()) qInfo().nospace() << "Number of objects found on slot " << found;
    return 0;
}

int destroyAllObjects(SignerContext* context) {
    ObjectJob job(context);
    std::vector<CK_OBJECT_HANDLE> handles;
    CK_ULONG found = 0;
    CK_RV rv = findTokenObjects(context, &handles, &found);
    if (rv != CKR_OK) return static_cast<int>(rv);
    LOG(INFO) << kPrefix << "Number of objects found at slot " << found;
    qDebug().nospace() << "Number of objects found at slot " << found;
    qDebug() << "Destroying objects at thee slot";
    CK_RV firstFailure = CKR_OK;
    // Every object found is tried, even after a failure. The first failing CK_RV is what the
    // caller gets, and 0 only when all were destroyed.
    for (CK_ULONG i = 0; i < found; ++i) {
        qDebug().nospace() << "Detroying object with index " << i;
        rv = context->functionList->C_DestroyObject(context->session, handles[i]);
        if (rv != CKR_OK) {
            qDebug().nospace() << "Warning !! - Cannot destroy object at index " << i;
            if (firstFailure == CKR_OK) firstFailure = rv;
        } else {
            qDebug().nospace() << "Successfully destroyed object at index " << i;
        }
    }
    return static_cast<int>(firstFailure);
}

}  // namespace pkcs11
}  // namespace quessel
}  // namespace tev

namespace {

// Destroys every token object with that CKA_ID, 64 handles at a time. A
// failed C_DestroyObject does not stop the walk, but it is what the caller
// hears: an object that is still on the token must not be reported as gone.
CK_RV destroyObjectsWithId(SignerContext* context, const QByteArray& ckaId) {
    CK_FUNCTION_LIST_PTR f = context->functionList;
    CK_BBOOL onToken = CK_TRUE;
    // A local copy, because the template needs a non-const pointer to the ID bytes.
    QByteArray id = ckaId;
    CK_ATTRIBUTE attributes[] = {{CKA_TOKEN, &onToken, sizeof onToken},
                                 {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
    CK_RV rv = f->C_FindObjectsInit(context->session, attributes, 2);
    if (rv != CKR_OK) return rv;
    CK_RV firstFailure = CKR_OK;
    // The loop destroys each batch as it is found and asks again until the module reports no more
    // handles, all inside one active search.
    for (;;) {
        CK_OBJECT_HANDLE batch[64];
        CK_ULONG count = 0;
        rv = f->C_FindObjects(context->session, batch, 64, &count);
        if (rv != CKR_OK) {
            f->C_FindObjectsFinal(context->session);
            // A failed destroy takes precedence over a failed search, so the caller hears that an
            // object may still be on the token.
            return firstFailure != CKR_OK ? firstFailure : rv;
        }
        if (count == 0) {
            rv = f->C_FindObjectsFinal(context->session);
            return firstFailure != CKR_OK ? firstFailure : rv;
        }
        for (CK_ULONG i = 0; i < std::min<CK_ULONG>(count, 64); ++i) {
            const CK_RV destroyed = f->C_DestroyObject(context->session, batch[i]);
            if (destroyed == CKR_OK) {
                qDebug() << "Destroyed handle" << batch[i];
            } else {
                qDebug().nospace() << "Cannot destroy handle " << batch[i] << " rv=" << destroyed;
                if (firstFailure == CKR_OK) firstFailure = destroyed;
            }
        }
    }
}

}  // namespace

namespace tev {
namespace quessel {
namespace pkcs11 {

int destroyAllObjectsWitkCkaId(SignerContext* context, const QByteArray& ckaId) {
    if (ckaId.isEmpty()) {
        // An empty CKA_ID matches every object that has none.
        LOG(ERROR) << kPrefix << "Refusing to destroy objects without a CKA_ID";
        return static_cast<int>(CKR_ARGUMENTS_BAD);
    }
    // The empty-ID refusal above returns before any module is loaded.
    ObjectJob job(context);
    const CK_RV rv = destroyObjectsWithId(context, ckaId);
    return static_cast<int>(rv);
}

int destroyCertificateObjectsWithCertificateSerialNumber(SignerContext* context, std::string serialNumber) {
    ObjectJob job(context);
    // The serial number is read as decimal and matched against the token's X.509 certificates. The
    // CKA_ID of the first match is returned.
    const QByteArray ckaId = getCkaIdByCertificateSerialDecimal(context->functionList, context->session,
                                                                QString::fromStdString(serialNumber));
    qInfo().noquote().nospace() << "++++++ Found CKA_ID: " << ckaId.toBase64();
    // With no matching certificate, or no CKA_ID on it, nothing is destroyed and CKR_OK comes
    // back.
    if (ckaId.isEmpty()) {
        LOG(ERROR) << kPrefix << "No certificate with serial number " << serialNumber
                   << " and a CKA_ID on the token - nothing is removed";
        return static_cast<int>(CKR_OK);
    }
    // Every token object that shares the CKA_ID goes, including the keys that belong with the
    // certificate.
    const CK_RV rv = destroyObjectsWithId(context, ckaId);
    return static_cast<int>(rv);
}

}  // namespace pkcs11
}  // namespace quessel
}  // namespace tev

namespace {

// DER INTEGER of the leading decimal number of `text` ("-" allowed), empty
// when the text does not start with one.
QByteArray serialDerFromDecimal(const QString& text) {
    const QByteArray digits = text.toLatin1();
    BIGNUM* number = nullptr;
    // BN_dec2bn answers 0 when no digits are read. For example, "abc" gives an empty result.
    if (BN_dec2bn(&number, digits.constData()) == 0 || !number) {
        BN_free(number);
        return QByteArray();
    }
    QByteArray der;
    // The number is DER-encoded as an INTEGER, so it can be compared byte for byte with the
    // token's serials. For example, "4660" gives 02 02 12 34, and "128" gives 02 02 00 80 with the
    // sign byte.
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(number, nullptr);
    if (integer) {
        unsigned char* out = nullptr;
        const int length = i2d_ASN1_INTEGER(integer, &out);
        if (length > 0) der = QByteArray(reinterpret_cast<const char*>(out), length);
        OPENSSL_free(out);
        ASN1_INTEGER_free(integer);
    }
    BN_free(number);
    return der;
}

QByteArray serialDerOfObject(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    QByteArray serial;
    // CKA_SERIAL_NUMBER is used when present, as the module stores it. Otherwise the serial comes
    // from the parsed certificate value, re-encoded as a DER INTEGER.
    if (readAttribute(f, session, object, CKA_SERIAL_NUMBER, &serial) == CKR_OK && !serial.isEmpty()) return serial;
    QByteArray value;
    if (readAttribute(f, session, object, CKA_VALUE, &value) != CKR_OK || value.isEmpty()) return QByteArray();
    const auto* cursor = reinterpret_cast<const unsigned char*>(value.constData());
    X509* certificate = d2i_X509(nullptr, &cursor, value.size());
    if (!certificate) return QByteArray();
    unsigned char* out = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get_serialNumber(certificate), &out);
    if (length > 0) serial = QByteArray(reinterpret_cast<const char*>(out), length);
    OPENSSL_free(out);
    X509_free(certificate);
    return serial;
}

}  // namespace

QByteArray getCkaIdByCertificateSerialDecimal(CK_FUNCTION_LIST_PTR functionList, CK_SESSION_HANDLE session,
                                              const QString& serialDecimal) {
    const QString trimmed = serialDecimal.trimmed();
    // A missing module, a zero session or a blank serial returns an empty ID without searching.
    if (!functionList || session == 0 || trimmed.isEmpty()) return QByteArray();
    const QByteArray wanted = serialDerFromDecimal(trimmed);
    if (wanted.isEmpty()) return QByteArray();

    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    // Only X.509 certificate objects are searched, one handle at a time, so the first match ends
    // the search.
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                                 {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType}};
    if (functionList->C_FindObjectsInit(session, attributes, 2) != CKR_OK) return QByteArray();
    for (;;) {
        CK_OBJECT_HANDLE object = 0;
        CK_ULONG count = 0;
        // The end of the objects, or a failing C_FindObjects, closes the search and gives an empty
        // ID.
        if (functionList->C_FindObjects(session, &object, 1, &count) != CKR_OK || count == 0) {
            functionList->C_FindObjectsFinal(session);
            return QByteArray();
        }
        if (serialDerOfObject(functionList, session, object) == wanted) {
            QByteArray id;
            // The result of the ID read is not checked. An unreadable CKA_ID yields an empty
            // array, which the caller treats as nothing found.
            readAttribute(functionList, session, object, CKA_ID, &id);
            functionList->C_FindObjectsFinal(session);
            return id;
        }
    }
}

// ---- diagnostics ---------------------------------------------------------------------------------

namespace tev {
namespace quessel {
namespace pkcs11 {

int getTokenInfo(SignerContext* context, TokenInfo* info) {
    // Any load failure, including a busy module, comes back as kNotLoaded.
    if (loadPKCS11LibraryDynamically(context) != CKR_OK) return static_cast<int>(kNotLoaded);
    initializePKCS11AfterLoadingLibrary(context);
    CK_TOKEN_INFO token;
    memset(&token, 0, sizeof token);
    CK_RV rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    // Without initialisation the token info stays zeroed. The four fields then come back empty,
    // and the result is CKR_CRYPTOKI_NOT_INITIALIZED.
    if (context->initialized)
        rv = context->functionList->C_GetTokenInfo(static_cast<CK_SLOT_ID>(static_cast<long>(context->slotId)),
                                                   &token);
    info->label = utf8(pkcs11FieldToQString(token.label, sizeof token.label));
    info->manufacturerID = utf8(pkcs11FieldToQString(token.manufacturerID, sizeof token.manufacturerID));
    info->serialNumber = utf8(pkcs11FieldToQString(token.serialNumber, sizeof token.serialNumber));
    info->model = utf8(pkcs11FieldToQString(token.model, sizeof token.model));
    // finalize and unload run even when the info call failed; their results are not reported.
    finalize(context);
    unloadPKCS11LibraryDynamically(context);
    return static_cast<int>(rv);
}

}  // namespace pkcs11
}  // namespace quessel
}  // namespace tev

namespace {

// What a diagnostic worker may use after its caller stopped waiting: its own
// share of the module and a copy of the function list.
struct WorkerModule {
    std::shared_ptr<tev::quessel::pkcs11::detail::LoadedModule> module;
    CK_FUNCTION_LIST_PTR functions = nullptr;

    // Called while the caller still waits, before it is told the work is
    // done: the caller's context holds the module then, so this never
    // unloads it. A share kept until the worker returns would outlive the
    // job, and the module would then be unloaded later, on this thread,
    // after the caller's unload had already reported it gone.
    void handBack() {
        module.reset();
        functions = nullptr;
    }
};

WorkerModule workerModuleOf(SignerContext* context) {
    WorkerModule w;
    // The worker's own share of the module. A null context or lease gives an empty share, and the
    // worker then answers kNotLoaded.
    if (context && context->lease.state) w.module = context->lease.state->module;
    w.functions = context ? context->functionList : nullptr;
    return w;
}

}  // namespace

void* asyncGetTokenInfo(void* taskPointer) {
    auto* task = static_cast<tev::thread::AsyncTask*>(taskPointer);
    WorkerModule module;
    CK_SLOT_ID slot = 0;
    bool started = false;
    // The context is read only under the task mutex and only if the caller still waits. After this
    // block the worker uses its own copies.
    pthread_mutex_lock(&task->mutex);
    if (!task->abandoned) {
        auto* args = static_cast<TokenInfoTaskArgs*>(task->argument);
        module = workerModuleOf(args->context);
        slot = args->slotId;
        started = true;
    }
    pthread_mutex_unlock(&task->mutex);
    if (!started) return nullptr;
    CK_TOKEN_INFO token;
    memset(&token, 0, sizeof token);
    // The module is called outside the task mutex, so a slow token does not block the caller's
    // timeout path.
    const CK_RV rv = module.functions ? module.functions->C_GetTokenInfo(slot, &token) : kNotLoaded;
    // The results reach the caller's arguments inside the completion callback, and the module
    // share is handed back there too.
    tev::thread::completeAsyncTask(task, [&] {
        auto* args = static_cast<TokenInfoTaskArgs*>(task->argument);
        if (args->tokenInfo) *args->tokenInfo = token;
        args->result = rv;
        module.handBack();
    });
    return nullptr;
}

void asyncGetTokenInfoTimeout(void* taskPointer) {
    auto* task = static_cast<tev::thread::AsyncTask*>(taskPointer);
    auto* args = static_cast<TokenInfoTaskArgs*>(task->argument);
    LOG(INFO) << kPrefix << "Timeout - Cannot retrieve TokenInfo for "
              << (args->context ? args->context->driverName : std::string()) << " at slot " << args->slotId;
    // Marks the task as not done. The token info and result in the arguments are left as they
    // were.
    task->done = false;
}

void* asyncListSlotsAfterLoadingLibrary(void* taskPointer) {
    auto* task = static_cast<tev::thread::AsyncTask*>(taskPointer);
    WorkerModule module;
    std::string driverName;
    QString libraryPath;
    bool started = false;
    pthread_mutex_lock(&task->mutex);
    if (!task->abandoned) {
        auto* args = static_cast<SlotListTaskArgs*>(task->argument);
        module = workerModuleOf(args->context);
        // The name and path are copied under the lock, so the worker never reads the context
        // again.
        driverName = args->context ? args->context->driverName : std::string();
        libraryPath = args->context ? args->context->libraryPath : QString();
        started = true;
    }
    pthread_mutex_unlock(&task->mutex);
    if (!started) return nullptr;

    std::vector<PKCS11Card> cards;
    CK_RV result = kNotLoaded;
    CK_FUNCTION_LIST_PTR f = module.functions;
    if (f) {
        CK_ULONG count = 0;
        result = f->C_GetSlotList(CK_TRUE, nullptr, &count);
        // The vector is sized from the first answer; after a failed first call the count is still
        // 0.
        std::vector<CK_SLOT_ID> slotIds(count);
        if (result == CKR_OK) result = f->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
        if (result == CKR_OK) {
            slotIds.resize(std::min<size_t>(count, slotIds.size()));
            for (CK_SLOT_ID slot : slotIds) {
                CK_SLOT_INFO slotInfo;
                memset(&slotInfo, 0, sizeof slotInfo);
                result = f->C_GetSlotInfo(slot, &slotInfo);
                if (result != CKR_OK) continue;
                CK_TOKEN_INFO token;
                memset(&token, 0, sizeof token);
                result = f->C_GetTokenInfo(slot, &token);
                // A slot whose slot info or token info cannot be read is skipped. The last slot's
                // CK_RV ends as the task's result.
                if (result != CKR_OK) continue;
                PKCS11Card card;
                card.cardName = CKUTF8CHARtoString(slotInfo.slotDescription, sizeof slotInfo.slotDescription);
                // Here the card label is the token's label, and the name is not filtered, unlike
                // in listSlotsAfterLoadingLibrary.
                card.label = CKUTF8CHARtoString(token.label, sizeof token.label);
                card.driverPath = libraryPath;
                card.library = driverName;
                card.slotId = static_cast<int>(slot);
                LOG(INFO) << kPrefix << "Added token on slot " << slot << " with library " << shownText(driverName);
                LOG(INFO) << kPrefix << "------------- SLOT INFO ----------------";
                LOG(INFO) << kPrefix << "Card Type: " << card.cardName;
                LOG(INFO) << kPrefix << "Driver: " << shownText(card.library);
                LOG(INFO) << kPrefix << "Driver Path: " << shownText(utf8(card.driverPath));
                LOG(INFO) << kPrefix << "Label: " << card.label;
                LOG(INFO) << kPrefix << "Slot ID: " << slot;
                LOG(INFO) << kPrefix << "----------------------------------------";
                cards.push_back(card);
            }
        }
    }
    tev::thread::completeAsyncTask(task, [&] {
        auto* args = static_cast<SlotListTaskArgs*>(task->argument);
        // The cards are appended to the caller's list, which keeps anything it already held.
        if (args->cards) args->cards->insert(args->cards->end(), cards.begin(), cards.end());
        args->result = static_cast<int>(result);
        module.handBack();
    });
    return nullptr;
}

void asyncListSlotsAfterLoadingLibraryTimeout(void* taskPointer) {
    auto* task = static_cast<tev::thread::AsyncTask*>(taskPointer);
    auto* args = static_cast<SlotListTaskArgs*>(task->argument);
    LOG(INFO) << kPrefix << "Timeout - Cannot list slots in the pkcs11 library "
              << (args->context ? args->context->driverName : std::string());
    task->done = false;
}

void printSlots(SignerContext* context) {
    // Initialises before checking the function list. A context that is not loaded only logs and
    // returns.
    initializePKCS11AfterLoadingLibrary(context);
    if (!context->functionList) return;
    CK_ULONG count = 0;
    CK_RV rv = context->functionList->C_GetSlotList(CK_TRUE, nullptr, &count);
    checkReturnValue(rv, "get slot list");
    // A failed count is treated as no slots.
    if (rv != CKR_OK) count = 0;
    printf("slot count: %d\n", static_cast<int>(count));
    std::vector<CK_SLOT_ID> slotIds(count);
    if (count > 0) context->functionList->C_GetSlotList(CK_TRUE, slotIds.data(), &count);
    slotIds.resize(std::min<size_t>(count, slotIds.size()));
    for (CK_SLOT_ID slot : slotIds) {
        CK_SLOT_INFO info;
        memset(&info, 0, sizeof info);
        context->functionList->C_GetSlotInfo(slot, &info);
        // %.64s bounds the print to the 64-byte description, which has no terminating NUL.
        printf("Slot ID: %lu Slot Description: %.64s\n", static_cast<unsigned long>(slot),
               reinterpret_cast<const char*>(info.slotDescription));
        fflush(stdout);
    }
}

CK_RV showKeyInfo(SignerContext* context, CK_OBJECT_HANDLE handle) {
    if (!context->functionList) return kNotLoaded;
    char label[80];
    CK_BYTE id[1];
    // Reads the label into 80 bytes and the ID into a single byte, and prints only the ID's first
    // byte.
    CK_ATTRIBUTE attributes[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
    const CK_RV rv = context->functionList->C_GetAttributeValue(context->session, handle, attributes, 2);
    checkReturnValue(rv, "get attribute value");
    if (rv != CKR_OK) {
        LOG(ERROR) << "Cannot retrieve signing certificate key info due to " << rv;
        return rv;
    }
    // The label is printed with an explicit length, because the value carries no NUL.
    const CK_ULONG labelLength = usableLength(attributes[0].ulValueLen, sizeof label);
    if (labelLength > 0) {
        printf("\tKey label: %.*s\n", static_cast<int>(labelLength), label);
    } else {
        printf("\tKey label too large, or not found\n");
    }
    if (usableLength(attributes[1].ulValueLen, sizeof id) > 0) {
        printf("\tKey ID: %02x\n", id[0]);
    } else {
        printf("\tKey id too large, or not found\n");
    }
    fflush(stdout);
    return rv;
}

CK_RV readPrivateKeys(SignerContext* context) {
    if (!context->functionList) return kNotLoaded;
    CK_FUNCTION_LIST_PTR f = context->functionList;
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    checkReturnValue(f->C_FindObjectsInit(context->session, attributes, 1), "Find objects init");
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    // Walks the private keys one handle at a time and prints each one's attributes while the
    // search is still active.
    CK_RV rv = f->C_FindObjects(context->session, &key, 1, &count);
    checkReturnValue(rv, "Find first object");
    if (rv != CKR_OK) count = 0;
    while (count > 0) {
        showKeyInfo(context, key);
        rv = f->C_FindObjects(context->session, &key, 1, &count);
        checkReturnValue(rv, "Find other objects");
        if (rv != CKR_OK) count = 0;
    }
    // The search is closed even after a failure, so the session can start another.
    rv = f->C_FindObjectsFinal(context->session);
    checkReturnValue(rv, "Find objects final");
    return rv;
}

CK_RV getPublicKey(SignerContext* context, CK_BYTE* ckaId, size_t ckaIdLength, CK_OBJECT_HANDLE* key) {
    if (!context->functionList) return kNotLoaded;
    CK_FUNCTION_LIST_PTR f = context->functionList;
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_ID, ckaId, static_cast<CK_ULONG>(ckaIdLength)}};
    // Searches for public keys by class and the given CKA_ID. A failed init is only logged.
    checkReturnValue(f->C_FindObjectsInit(context->session, attributes, 2), "Find objects init");
    CK_ULONG count = 0;
    const CK_RV rv = f->C_FindObjects(context->session, key, 1, &count);
    checkReturnValue(rv, "Find first object");
    f->C_FindObjectsFinal(context->session);
    // A found key is answered with CKR_OK; a failed search or no match gives
    // ERROR_NO_PUBLIC_KEY_FOUND.
    if (rv == CKR_OK && count > 0) return CKR_OK;
    LOG(ERROR) << "Public key not found";
    return ERROR_NO_PUBLIC_KEY_FOUND;
}

int verifyData(SignerContext* context, const char* data, int dataLength, const char* signature,
               int signatureLength) {
    // The public key is looked up by a fixed one-byte CKA_ID.
    CK_BYTE id = 0x40;
    CK_OBJECT_HANDLE key = 0;
    const CK_RV found = getPublicKey(context, &id, 1, &key);
    if (found != CKR_OK) return static_cast<int>(found);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    CK_RV rv = context->functionList->C_VerifyInit(context->session, &mechanism, key);
    checkReturnValue(rv, "verify init");
    if (rv != CKR_OK) return static_cast<int>(rv);
    // The data and signature are handed to C_Verify as they are, and negative lengths are passed
    // as 0.
    rv = context->functionList->C_Verify(
        context->session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data)),
        static_cast<CK_ULONG>(std::max(dataLength, 0)),
        reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(signature)),
        static_cast<CK_ULONG>(std::max(signatureLength, 0)));
    checkReturnValue(rv, "verify");
    if (rv == CKR_OK) {
        printf("The signature is valid\n");
        fflush(stdout);
    }
    return static_cast<int>(rv);
}

CK_RV getPrivateKeyAttributes(SignerContext* context, CK_OBJECT_HANDLE* handle) {
    // A missing handle pointer is answered as kNotLoaded, the same as a missing module.
    if (!context->functionList || !handle) return kNotLoaded;
    char label[80];
    CK_BYTE id[10];
    CK_ATTRIBUTE attributes[] = {{CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
    const CK_RV rv = context->functionList->C_GetAttributeValue(context->session, *handle, attributes, 2);
    if (rv != CKR_OK) return rv;
    const CK_ULONG labelLength = usableLength(attributes[0].ulValueLen, sizeof label);
    if (labelLength > 0) {
        LOG(INFO) << kPrefix << "Key Label: " << CKBYTEtoString(reinterpret_cast<CK_BYTE*>(label), static_cast<int>(labelLength));
    } else {
        LOG(INFO) << kPrefix << "Key label too large, or not found";
    }
    if (usableLength(attributes[1].ulValueLen, sizeof id) > 0) {
        // Only the ID's first byte is logged, shown as a character.
        LOG(INFO) << kPrefix << "Key ID: " << static_cast<char>(id[0]);
    } else {
        LOG(INFO) << kPrefix << "Key id too large, or not found";
    }
    return CKR_OK;
}

QByteArray calculateHash(const char* data, int length) {
    // A null pointer hashes as empty data, and a negative length counts as 0. The result is always
    // the 32-byte SHA-256.
    return QCryptographicHash::hash(QByteArray(data ? data : "", data ? std::max(length, 0) : 0),
                                    QCryptographicHash::Sha256);
}

std::string charToString2(unsigned char c) { return std::string(1, static_cast<char>(c)); }

void decrypt_data() {}

void printCertificates(SignerContext*) {}
