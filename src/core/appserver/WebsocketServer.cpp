#include "core/appserver/WebsocketServer.h"

#include "core/appserver/AsUtils.h"
#include "core/appserver/AsUtilsDocument.h"
#include "core/appserver/MessageSchema.h"
#include "core/appserver/OriginPolicy.h"
#include "core/appserver/ResponseGate.h"
#include "core/common/DebugLog.h"
#include "core/common/Json.h"
#include "core/common/Settings.h"
#include "core/common/StringConversions.h"
#include "core/kdx/DeferredResponse.h"
#include "core/kdx/Node.h"
#include "core/kdx/Protocol.h"
#include "core/kdx/Server.h"
#include "core/kdx/ThreadPool.h"
#include "platform/process/Process.h"
#include "platform/url/Url.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/property_tree/ptree.hpp>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

namespace KDX {
namespace {

// Output not yet written to a connection's socket: what waits in its queue and what the
// write in progress still holds. Counted for the connection and for all of them together.
struct Unsent {
    explicit Unsent(std::shared_ptr<std::atomic<std::size_t>> total) : mTotal(std::move(total)) {}
    void add(std::size_t bytes) {
        mBytes += bytes;
        *mTotal += bytes;
    }
    void release(std::size_t bytes) {
        mBytes -= bytes;
        *mTotal -= bytes;
    }
    std::size_t bytes() const { return mBytes; }

private:
    std::atomic<std::size_t> mBytes{0};
    const std::shared_ptr<std::atomic<std::size_t>> mTotal;
};

// The frame a send on this thread is about to make, and whose output it counts as.
struct Charge {
    std::shared_ptr<Unsent> to;
    std::size_t bytes = 0;
    bool taken = false;
};
thread_local Charge* tCharge = nullptr;

// Charges the frames made on this thread while it lives.
class ChargeScope {
public:
    explicit ChargeScope(Charge& charge) { tCharge = &charge; }
    ~ChargeScope() { tCharge = nullptr; }
    ChargeScope(const ChargeScope&) = delete;
    ChargeScope& operator=(const ChargeScope&) = delete;
};

// What each frame of output holds besides its text: its record and the allocations around it.
constexpr std::size_t kFrameOverhead = 256;

// A connection's message buffers. A frame made to go out is prepared from the text given to
// the send and lives until the write that takes it is over or the connection is gone: a frame
// made during a charged send holds its bytes until then, whether it waits in the queue or is
// part of the write in progress.
template <typename Message>
class CountedFrames : public std::enable_shared_from_this<CountedFrames<Message>> {
public:
    using type = CountedFrames<Message>;
    using ptr = std::shared_ptr<type>;
    using weak_ptr = std::weak_ptr<type>;
    using message_ptr = typename Message::ptr;

    // A frame to be written (data frames of sends, and control frames).
    message_ptr get_message() {
        auto held = std::make_shared<Held>(this->shared_from_this());
        return message_ptr(held, &held->message);
    }
    // A message read, or the text handed to a send.
    message_ptr get_message(websocketpp::frame::opcode::value op, std::size_t size) {
        return std::make_shared<Message>(this->shared_from_this(), op, size);
    }
    bool recycle(Message*) { return false; }

private:
    struct Held {
        explicit Held(const ptr& frames) : message(frames) {
            if (!tCharge || tCharge->taken) return;
            tCharge->taken = true;
            charged = tCharge->to;
            bytes = tCharge->bytes;
            charged->add(bytes);
        }
        ~Held() {
            if (charged) charged->release(bytes);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

        Message message;
        std::shared_ptr<Unsent> charged;
        std::size_t bytes = 0;
    };
};

struct EndpointConfig : websocketpp::config::asio {
    using message_type = websocketpp::message_buffer::message<CountedFrames>;
    using con_msg_manager_type = CountedFrames<message_type>;
    using endpoint_msg_manager_type =
        websocketpp::message_buffer::alloc::endpoint_msg_manager<con_msg_manager_type>;
};

using Endpoint = websocketpp::server<EndpointConfig>;
using Handle = websocketpp::connection_hdl;

const char* const kKDXAsService = "AppServer";
const char* const kEventListener = "KDX/EventListener";
const char* const kBypassRouter = "KDX/BypassRouter/";

std::string callTypeName(CallType type) {
    return static_cast<std::size_t>(type) < 6 ? as_utils::calltypes[type] : "";
}

Response statusOnly(Status status) { return Response(status, {}, {}, {}); }

std::string bodyText(const void* body) {
    return body ? *static_cast<const std::string*>(body) : std::string();
}

// The body of a client message as the resource server takes it: structured values as their
// compact text, a string as its characters, numbers as written (shortest round-trip text).
std::string messageBody(const rapidjson::Value& body) {
    if (body.IsString()) return std::string(body.GetString(), body.GetStringLength());
    if (body.IsObject() || body.IsArray() || body.IsNumber()) return as_utils::StringifyJson(body);
    return {};
}

int lowInt(const rapidjson::Value& value) {
    if (value.IsInt64()) return static_cast<int>(static_cast<std::uint32_t>(value.GetInt64()));
    if (value.IsUint64()) return static_cast<int>(static_cast<std::uint32_t>(value.GetUint64()));
    return 0;
}

// A valid message's RequestId, exactly as the client wrote it: the schema admits the integers
// from 0 to 2^64 - 1, and the answer carries the same number back.
std::uint64_t requestIdOf(const rapidjson::Value& value) {
    return value.IsUint64() ? value.GetUint64() : 0;
}

// Output a connection may leave unsent before it is dropped: enough for any burst of
// events a reading client catches up with, little enough that no client holds the memory.
constexpr std::size_t kDefaultMaxUnsentBytes = 32 * 1024 * 1024;
// Output all connections together may leave unsent: many clients that each stay under their
// own limit must not hold the memory either.
constexpr std::size_t kDefaultMaxTotalUnsentBytes = 128 * 1024 * 1024;
// Messages from this size on are read on the parse pool: a large message takes a parse of
// tens of milliseconds or more, which the network thread would otherwise take from everybody.
constexpr std::size_t kLargeMessageBytes = 256 * 1024;
constexpr unsigned kParseWorkers = 2;
// Messages a connection has handled in one turn before the others have theirs.
constexpr unsigned kTurnMessages = 4;
// What a connection's inbox may hold before its socket is no longer read.
constexpr std::size_t kInboxMessages = 64;
constexpr std::size_t kInboxBytes = 1024 * 1024;
// What a connection may have handed to the resource server and not had answered yet, queued
// or running, before its inbox is handled no further: its messages then wait in the inbox
// and, once that is full, in its socket. Far above what a client that waits for its answers
// keeps open, and little enough that one client holds no more than a bounded share.
constexpr std::size_t kOpenRequests = 256;
constexpr std::size_t kOpenBytes = 64 * 1024 * 1024;

// A connection's requests that the resource server holds unanswered, and their bytes.
struct Open {
    std::atomic<std::size_t> requests{0};
    std::atomic<std::size_t> bytes{0};
    // Lets the network thread go on with the connection's inbox; set once, before any request.
    std::function<void()> wake;

    bool full() const { return requests >= kOpenRequests || bytes >= kOpenBytes; }
};

std::size_t byteSetting(const char* name, std::size_t fallback) {
    const std::string text =
        Vellum::Settings::getSettings().get<std::string>(name, std::to_string(fallback));
    const bool digits = !text.empty() && text.size() <= 15 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const std::size_t value = digits ? std::stoull(text) : 0;
    if (value == 0) {
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[KDX AS] %s '%s' is not a positive number, using %lu", name, text.c_str(),
                     static_cast<unsigned long>(fallback));
        return fallback;
    }
    return value;
}

// A name in the form in which the resource server keys its owners: clamped, in lower case.
std::string ownersKey(std::string name) {
    pathClamp(name);
    return Util::tolower(name);
}

// The bookkeeping's key of a URI: its host and decoded path as the resource server keys them,
// so that any spelling of a name finds its booking.
std::string bookingKey(const std::string& uri) {
    const auto url = platform::Url::parse(uri);
    return ownersKey(url ? url->host() + url->path() : as_utils::StripProtocolPrefix(uri));
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether a client's URI names the server's own node however it is spelled (case of scheme
// and name, escapes, a trailing "/", a query): its key, as the resource server keys it, is the
// node's name or a name below it. Any other name that merely begins so is an ordinary name.
bool isServerNode(const std::string& uri) {
    if (startsWith(uri, std::string(as_utils::base_uri) + kKDXAsService)) return true;
    static const std::string node = "appserver";
    // Every request comes this way: a URI that neither spells the name in any case nor holds an
    // escape or a blank (the key drops blanks) cannot name the node, and is told apart without
    // being parsed.
    const auto sameLetter = [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    };
    if (uri.find_first_of("% ") == std::string::npos &&
        std::search(uri.begin(), uri.end(), node.begin(), node.end(), sameLetter) == uri.end()) {
        return false;
    }
    const auto url = platform::Url::parse(uri);
    if (!url || url->scheme() != kPublicScheme) return false;
    const std::string key = ownersKey(url->host() + url->path());
    return startsWith(key, node) && (key.size() == node.size() || key[node.size()] == '/');
}

}  // namespace

class WebsocketServer::Impl : public std::enable_shared_from_this<WebsocketServer::Impl> {
public:
    // What the server hands to the resource server with each request and gets back in the
    // callback. Held by the callback itself, so it lives exactly as long as the resource
    // server may still call back with it.
    struct OwnerData : std::enable_shared_from_this<OwnerData> {
        OwnerData(Handle connection, std::uint64_t requestId, CallType callType)
            : mConnection(std::move(connection)), mRequestId(requestId), mCallType(callType) {}
        // Counted among its connection's open requests until it is answered or dropped.
        OwnerData(Handle connection, std::uint64_t requestId, CallType callType,
                  std::shared_ptr<Open> open, std::size_t bytes)
            : OwnerData(std::move(connection), requestId, callType) {
            if (!open) return;
            mOpen = std::move(open);
            mOpenBytes = bytes;
            ++mOpen->requests;
            mOpen->bytes += bytes;
        }
        ~OwnerData() { answered(); }
        OwnerData(const OwnerData&) = delete;
        OwnerData& operator=(const OwnerData&) = delete;

        // Its answer went out (or none will): it no longer counts as open.
        void answered() {
            if (!mOpen || mCounted.exchange(true)) return;
            const std::size_t requests = mOpen->requests--;
            const std::size_t bytes = mOpen->bytes.fetch_sub(mOpenBytes);
            if ((requests >= kOpenRequests || bytes >= kOpenBytes) && mOpen->wake) mOpen->wake();
        }

        const Handle mConnection;
        std::atomic<std::uint64_t> mCounter{0};
        const std::uint64_t mRequestId;
        std::atomic<std::uint32_t> mTaskId{0};
        const CallType mCallType;
        std::shared_ptr<Open> mOpen;
        std::size_t mOpenBytes = 0;
        std::atomic<bool> mCounted{false};
    };
    using Record = std::shared_ptr<OwnerData>;

    // What the road needs of a client message, taken from its text.
    struct Incoming {
        bool valid = false;
        std::string body;
        std::string uri;
        std::string type;
        CallType method = UNKNOWN;
        std::uint64_t requestId = 0;
        // The status of a "Response" message.
        int answered = OK;
    };

    // A message that waits for its turn. One read while its connection had many requests
    // open keeps what was read (and no longer its text), so that it is not read again.
    struct Waiting {
        Endpoint::message_ptr message;
        std::shared_ptr<const Incoming> parsed;
        std::size_t bytes = 0;
    };

    // A connection's messages that wait for their turn (network thread only).
    struct Inbox {
        std::deque<Waiting> waiting;
        std::size_t waitingBytes = 0;
        // The first `held` waiting messages were read while the connection had many requests
        // open, and wait until some are answered: they are handled in their order then.
        std::size_t held = 0;
        std::size_t heldBytes = 0;
        // Its large message is read on the parse pool; the rest waits until it is handed over.
        bool busy = false;
        // A turn is posted to the loop.
        bool scheduled = false;
        // The connection closed: what is left is handled by its close.
        bool closed = false;
        // Reading from its socket stopped until the inbox has room again. Held meanwhile:
        // a connection is kept alive by its pending operations, and a paused one may have
        // none.
        Endpoint::connection_ptr paused;
        // Its requests that the resource server holds; its inbox waits while they are many.
        std::shared_ptr<Open> open;
    };
    using CallbackMember = Response (Impl::*)(OwnerData&, std::uint32_t, CallType, const Header&,
                                              const void*);

    Impl(std::shared_ptr<Server> server, std::chrono::milliseconds answerTimeout)
        : mServer(std::move(server)), mGate(answerTimeout) {
        mEndpoint.init_asio();
        mTimeOuts = std::make_unique<boost::asio::steady_timer>(mEndpoint.get_io_service());
        mTrim = std::make_unique<boost::asio::steady_timer>(mEndpoint.get_io_service());
        mEndpoint.set_reuse_addr(true);
        mEndpoint.clear_access_channels(websocketpp::log::alevel::all);
        mEndpoint.set_open_handler([this](Handle hdl) { OnOpen(hdl); });
        mEndpoint.set_close_handler([this](Handle hdl) { OnClose(hdl); });
        mEndpoint.set_message_handler(
            [this](Handle hdl, Endpoint::message_ptr message) { OnMessage(hdl, message); });
        mEndpoint.set_validate_handler([this](Handle hdl) { return OnValidate(hdl); });
        // Small messages in both directions: waiting to fill a segment only adds latency.
        mEndpoint.set_socket_init_handler([](Handle, boost::asio::ip::tcp::socket& socket) {
            boost::system::error_code ignored;
            socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        });
    }

    ~Impl() = default;

    void Run(const Factory& factory, std::uint16_t port) {
        mEndpoint.listen("127.0.0.1", std::to_string(port));
        mEndpoint.start_accept();
        std::cout << "Listening port " << port << std::endl;

        if (!factory) throw std::bad_function_call();
        auto server = factory();
        {
            std::lock_guard<std::mutex> lock(mLock);
            mServer = std::move(server);
        }
        mOrigins = OriginPolicy(
            Vellum::Settings::getSettings().get<std::string>("allowedOrigins", std::string()));
        mMaxUnsentBytes = byteSetting("maxUnsentBytes", kDefaultMaxUnsentBytes);
        mMaxTotalUnsentBytes = byteSetting("maxTotalUnsentBytes", kDefaultMaxTotalUnsentBytes);
        InitKDXServices();
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "[KDX AS] Listening port %u",
                     static_cast<unsigned>(port));
        mEndpoint.start_perpetual();
        const std::size_t handlers = mEndpoint.get_io_service().run();
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "[KDX AS] Exited run(), return value %lu",
                     static_cast<unsigned long>(handlers));
    }

    void Stop() {
        auto self = shared_from_this();
        mEndpoint.get_io_service().post([self] { self->StopOnLoop(); });
    }

    void StopOnSignals(std::initializer_list<int> signals) {
        mSignals = std::make_unique<boost::asio::signal_set>(mEndpoint.get_io_service());
        for (const int signal : signals) mSignals->add(signal);
        mSignals->async_wait([this](const boost::system::error_code& error, int) {
            if (error) return;
            // Back to the default effect, so a second signal still ends a stuck process.
            boost::system::error_code ignored;
            mSignals->clear(ignored);
            StopOnLoop();
        });
    }

    std::shared_ptr<Server> getKDX() const {
        std::lock_guard<std::mutex> lock(mLock);
        return mServer;
    }

    // Ends what still runs, in an order in which no callback of the resource server can reach
    // a part of this object that is gone.
    void shutdown() {
        mParsers.close();
        mParsers.join();
        closeConnections();
        mEndpoint.stop();
        mGate.close();
        cancelSignals();
        std::shared_ptr<Server> server;
        {
            std::lock_guard<std::mutex> lock(mLock);
            server = std::move(mServer);
            mBookkeeping.clear();
            mServiceOwner.reset();
        }
        // The resource server joins its pools here, on this thread: a callback on one of them
        // that took the server before it was let go above must have dropped it first, or the
        // last release would fall on the pool thread, which cannot join itself.
        {
            std::unique_lock<std::mutex> lock(mInFlightLock);
            mInFlightDone.wait_for(lock, kInFlightWait, [this] { return mInFlight == 0; });
        }
        server.reset();
    }

private:
    // ---- start-up ----------------------------------------------------------------------

    void InitKDXServices() {
        std::lock_guard<std::mutex> initLock(mInitMutex);
        const auto server = getKDX();
        mServiceOwner = std::make_shared<OwnerData>(Handle(), 0, POST);

        const std::string body = ltjson::Json(ltjson::Json::object{{kKDXAsService, ""}}).dump();
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "[KDX AS] \"calling kdx.post(), body-value: %s\"", body.c_str());
        // The node stays the server's until the process ends: no client books it, and the DEL
        // that shuts the server down leaves it in place.
        postAndWait(*server, as_utils::base_uri, body, &Impl::AppServiceCb, true);

        const std::string uri = std::string(as_utils::base_uri) + kEventListener;
        const std::string contract =
            ltjson::Json(ltjson::Json::object{{"Uri", "KDX/ConnectedDevices"}}).dump();
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "[KDX AS] \"calling kdx.post(): uri: %s, contract: %s\"", uri.c_str(),
                     contract.c_str());
        postAndWait(*server, uri, contract, &Impl::DevListenerCb);

        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"server secure: %u\"", 0u);
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"init done.\"");
    }

    void postAndWait(const Server& server, const std::string& uri, const std::string& body,
                     CallbackMember member, bool permanent = false) {
        ClearGo();
        Callback callback = makeCallback(mServiceOwner, member);
        if (permanent) callback.setPermanent();
        const auto taskId = server.post(uri, body, callback);
        mServiceOwner->mTaskId = taskId;
        // A refused request never calls back: nothing to wait for.
        if (taskId == 0) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX AS] start-up post to %s rejected", uri.c_str());
            return;
        }
        Wait();
    }

    Callback makeCallback(const Record& record, CallbackMember member) {
        std::weak_ptr<Impl> weak = shared_from_this();
        return Callback([weak, record, member](std::uint32_t taskId, CallType type,
                                               const Header& header, const void* body) {
            const auto self = weak.lock();
            if (!self) return statusOnly(SERVICE_UNAVAILABLE);
            const InFlight counted(*self);
            self->logCallback(taskId, type, header, body);
            return ((*self).*member)(*record, taskId, type, header, body);
        });
    }

    void logCallback(std::uint32_t taskId, CallType type, const Header& header, const void* body) {
        // The header's text is costly; most logs are not as detailed as this.
        if (Vellum::getDebugLevel() > LOG_LEVEL_DEBUG) return;
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                     "[KDX AS] \"type: %s, id=%d, header: %s\"", callTypeName(type).c_str(),
                     static_cast<int>(taskId), header.serialize().c_str());
        if (body) {
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "[KDX AS] body: %s",
                         static_cast<const std::string*>(body)->c_str());
        }
    }

    void ClearGo() {
        std::lock_guard<std::mutex> lock(mGoMutex);
        mGo = false;
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mGoMutex);
        mGoCondition.wait(lock, [this] { return mGo; });
    }
    void Go() {
        std::lock_guard<std::mutex> lock(mGoMutex);
        mGo = true;
        mGoCondition.notify_all();
    }

    // ---- endpoint handlers (network thread) --------------------------------------------

    bool OnValidate(Handle hdl) {
        const auto connection = mEndpoint.get_con_from_hdl(hdl);
        const auto& headers = connection->get_request().get_headers();
        const auto found = headers.find("Origin");
        if (found == headers.end() || mOrigins.allows(found->second)) return true;
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                     "[KDX AS] refused connection from origin '%s'", found->second.c_str());
        connection->set_status(websocketpp::http::status_code::forbidden);
        return false;
    }

    void OnOpen(Handle hdl) {
        if (mStopping) {
            // Its handshake was under way when the stop began: it is not served, and the
            // loop does not wait for it beyond its closing handshake.
            websocketpp::lib::error_code ignored;
            mEndpoint.close(hdl, websocketpp::close::status::going_away, "", ignored);
            return;
        }
        std::lock_guard<std::mutex> lock(mLock);
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"connection %d\"",
                     mNextConnection);
        mGate.open(mNextConnection);
        mRequesters[hdl] = std::make_shared<int>(mNextConnection);
        mConnections[hdl] = mNextConnection++;
    }

    void OnClose(Handle hdl) {
        // Its large message being read holds the close, which goes on once it is handed over.
        if (!handleLeftOver(hdl)) return;
        int number = 0;
        bool known = false;
        std::weak_ptr<const void> requester;
        {
            std::lock_guard<std::mutex> lock(mLock);
            const auto found = mConnections.find(hdl);
            if (found != mConnections.end()) {
                known = true;
                number = found->second;
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"closing %d\"",
                             number);
            }
            // From here on its token is expired: whatever it booked is released below, and a
            // booking of it that completes later owns nothing.
            const auto token = mRequesters.find(hdl);
            if (token != mRequesters.end()) {
                requester = token->second;
                mRequesters.erase(token);
            }
        }
        // A connection's backlog may have been large: its pages go back once it is freed.
        scheduleTrim();
        if (known) {
            // Forwarded requests waiting for this connection fail at once.
            mGate.close(number);
            bool others = false;
            {
                std::lock_guard<std::mutex> lock(mLock);
                for (auto entry = mBookkeeping.begin(); entry != mBookkeeping.end();) {
                    if (sameConnection(entry->second->mConnection, hdl)) {
                        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                     "[KDX AS] \"deleting hanging subscription: %s...\"",
                                     entry->first.c_str());
                        entry = mBookkeeping.erase(entry);
                    } else {
                        ++entry;
                    }
                }
                mConnections.erase(hdl);
                others = !mConnections.empty();
            }
            // Exactly what the connection owns, by owner, not by a URI that is parsed again.
            if (const auto server = getKDX()) server->releaseRequester(requester);
            if (others && !mIgnoreHangingConnections) return;
        }
        if (!mClosing) return;

        bool remaining = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            remaining = !mConnections.empty();
        }
        if (remaining) closeConnections();
        {
            std::lock_guard<std::mutex> lock(mLock);
            for (const auto& entry : mBookkeeping) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[KDX AS] \"[KDX AS] hanging subscription: %s\"", entry.first.c_str());
            }
        }
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "[KDX AS] Shutting down.");
        mEndpoint.stop_perpetual();
        cancelSignals();
        mEndpoint.stop();
    }

    void OnMessage(Handle hdl, Endpoint::message_ptr message) {
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            known = mConnections.count(hdl) != 0;
        }
        if (!known) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "[KDX AS] \"unknown connection, msg: %s\"",
                         message->get_payload().c_str());
            return;
        }
        Inbox& inbox = mInboxes[hdl];
        if (!inbox.open) {
            inbox.open = std::make_shared<Open>();
            inbox.open->wake = [weak = weak_from_this(), hdl, this] {
                const auto self = weak.lock();
                if (!self) return;
                mEndpoint.get_io_service().post([weak, hdl] {
                    if (const auto alive = weak.lock()) alive->resumeTurns(hdl);
                });
            };
        }
        const std::size_t bytes = message->get_payload().size();
        inbox.waitingBytes += bytes;
        inbox.waiting.push_back(Waiting{std::move(message), nullptr, bytes});
        if (!inbox.paused && inboxFull(inbox)) pauseReading(hdl, inbox);
        scheduleTurn(hdl, inbox);
    }

    // Its socket is no longer read while the messages not looked at yet fill the inbox, or
    // while those held behind many open requests (see passGate) fill it on their own: so the
    // answers that come behind held requests are still read, and the inbox holds at most
    // twice its bound.
    static bool inboxFull(const Inbox& inbox) {
        return inbox.waiting.size() - inbox.held >= kInboxMessages ||
               inbox.waitingBytes - inbox.heldBytes >= kInboxBytes ||
               inbox.held >= kInboxMessages || inbox.heldBytes >= kInboxBytes;
    }
    static bool inboxHasRoom(const Inbox& inbox) {
        return inbox.waiting.size() - inbox.held < kInboxMessages / 2 &&
               inbox.waitingBytes - inbox.heldBytes < kInboxBytes / 2 &&
               inbox.held < kInboxMessages && inbox.heldBytes < kInboxBytes;
    }

    // ---- taking turns (network thread) -------------------------------------------------

    // Everything a closed connection sent before it closed is handled, in order, as when it
    // was read: a large message on the parse pool as ever. False while one is read there; its
    // end takes up the close again. Then the inbox goes.
    bool handleLeftOver(const Handle& hdl) {
        const auto found = mInboxes.find(hdl);
        if (found == mInboxes.end()) {
            mOutputs.erase(hdl);
            return true;
        }
        Inbox& inbox = found->second;
        inbox.closed = true;
        inbox.paused.reset();
        while (!inbox.busy && !inbox.waiting.empty()) handleNext(hdl, inbox);
        if (inbox.busy) return false;
        mInboxes.erase(found);
        mOutputs.erase(hdl);
        return true;
    }

    // Every connection's messages are handled in turns of a few, each turn posted behind
    // whatever the loop has to do meanwhile: a client that pipelines requests as fast as it
    // can gets its share and no more, and another client's message, a new connection or an
    // answer going out waits for one turn of each connection, not for all they sent.
    void scheduleTurn(const Handle& hdl, Inbox& inbox) {
        if (inbox.busy || inbox.scheduled || inbox.waiting.empty()) return;
        // With many requests open, only what it sent behind those held is looked at (see
        // passGate); its requests answered take the turns up again.
        if (inbox.open && inbox.open->full() && inbox.held == inbox.waiting.size()) return;
        inbox.scheduled = true;
        mEndpoint.get_io_service().post([weak = weak_from_this(), hdl] {
            if (const auto self = weak.lock()) self->turn(hdl);
        });
    }

    void turn(const Handle& hdl) {
        auto found = mInboxes.find(hdl);
        // The connection closed meanwhile: its close handles the rest.
        if (found == mInboxes.end() || found->second.closed) return;
        found->second.scheduled = false;
        for (unsigned taken = 0; taken < kTurnMessages; ++taken) {
            Inbox& inbox = found->second;
            if (inbox.busy || inbox.waiting.empty()) break;
            if (inbox.open && inbox.open->full()) {
                if (!passGate(hdl, inbox)) break;
            } else if (!handleNext(hdl, inbox)) {
                break;
            }
            // Handling may have closed the connection, whose close took the rest.
            found = mInboxes.find(hdl);
            if (found == mInboxes.end() || found->second.closed) return;
        }
        Inbox& inbox = found->second;
        if (inbox.paused && inboxHasRoom(inbox)) resumeReading(inbox);
        scheduleTurn(hdl, inbox);
    }

    // The connection's next waiting message, in its order: false when it is a large one not
    // read yet, which the parse pool takes (the inbox waits until it is handed over).
    bool handleNext(const Handle& hdl, Inbox& inbox) {
        Waiting next = std::move(inbox.waiting.front());
        inbox.waiting.pop_front();
        inbox.waitingBytes -= next.bytes;
        if (inbox.held > 0) {
            --inbox.held;
            inbox.heldBytes -= next.bytes;
        }
        if (next.bytes >= kLargeMessageBytes) {
            take(hdl, inbox, std::move(next));
            return false;
        }
        const auto open = inbox.open;
        if (next.parsed) {
            dispatchMessage(hdl, *next.parsed, open);
        } else {
            HandleMessage(hdl, next.message->get_payload(), open);
        }
        return true;
    }

    // While the connection has many requests open, its new requests wait; what it sends that
    // adds nothing to them still goes on: the answers to requests forwarded to a service it
    // owns, which its own requests (or another connection's) may be waiting for. Each message
    // behind those held is read once, in its turn: an answer is handled at once, anything else
    // joins those held, in its order. False when nothing more can be done in this turn.
    bool passGate(const Handle& hdl, Inbox& inbox) {
        if (inbox.held == inbox.waiting.size()) return false;
        Waiting& next = inbox.waiting[inbox.held];
        if (!next.parsed) {
            if (next.bytes >= kLargeMessageBytes) {
                readAside(hdl, inbox);
                return false;
            }
            next.parsed =
                std::make_shared<const Incoming>(parseMessage(next.message->get_payload()));
            next.message.reset();
        }
        const std::shared_ptr<const Incoming> parsed = next.parsed;
        if (!passesGate(*parsed)) {
            ++inbox.held;
            inbox.heldBytes += next.bytes;
            return true;
        }
        inbox.waitingBytes -= next.bytes;
        inbox.waiting.erase(inbox.waiting.begin() + static_cast<std::ptrdiff_t>(inbox.held));
        const auto open = inbox.open;
        dispatchMessage(hdl, *parsed, open);
        return true;
    }

    // An answer to a forwarded request: it only completes a request that waits for it.
    static bool passesGate(const Incoming& in) {
        return in.valid && in.type == as_utils::id_rsp && !isServerNode(in.uri);
    }

    // The parse pool is stopping: nothing more is read or answered.
    static void dropWaiting(Inbox& inbox) {
        inbox.busy = false;
        inbox.waiting.clear();
        inbox.waitingBytes = 0;
        inbox.held = 0;
        inbox.heldBytes = 0;
    }

    // A large message behind those held is read on the parse pool, and waits in its place,
    // read, for its turn.
    void readAside(const Handle& hdl, Inbox& inbox) {
        inbox.busy = true;
        const Endpoint::message_ptr message = inbox.waiting[inbox.held].message;
        const bool queued = mParsers.submit([this, hdl, message] {
            auto parsed = std::make_shared<const Incoming>(parseMessage(message->get_payload()));
            mEndpoint.get_io_service().post([weak = weak_from_this(), hdl, parsed] {
                if (const auto self = weak.lock()) self->readAsideDone(hdl, parsed);
            });
        });
        if (!queued) dropWaiting(inbox);
    }

    void readAsideDone(const Handle& hdl, const std::shared_ptr<const Incoming>& parsed) {
        const auto found = mInboxes.find(hdl);
        if (found == mInboxes.end()) return;  // the server stops
        Inbox& inbox = found->second;
        inbox.busy = false;
        // Nothing left the inbox while the message was read: it is still the one after those
        // held.
        Waiting& read = inbox.waiting[inbox.held];
        read.parsed = parsed;
        read.message.reset();
        scheduleTrim();
        if (inbox.closed) {
            OnClose(hdl);
        } else {
            scheduleTurn(hdl, inbox);
        }
    }

    // A request of the connection was answered while it had many open: its turns go on.
    void resumeTurns(const Handle& hdl) {
        const auto found = mInboxes.find(hdl);
        if (found == mInboxes.end() || found->second.closed) return;
        scheduleTurn(hdl, found->second);
    }

    // Stops reading at the end of the data at hand, so that a client which sends faster than
    // it is served is held back by its own socket, not by this process's memory. Called
    // from the message handler only, that is while the connection handles what it read:
    // the pause is then certain before the connection would start its next read, so the
    // resume below never starts a second one.
    void pauseReading(const Handle& hdl, Inbox& inbox) {
        websocketpp::lib::error_code error;
        const auto connection = mEndpoint.get_con_from_hdl(hdl, error);
        if (error) return;
        connection->handle_pause_reading();
        inbox.paused = connection;
    }

    static void resumeReading(Inbox& inbox) {
        if (!inbox.paused) return;
        Endpoint::connection_ptr connection;
        connection.swap(inbox.paused);
        connection->resume_reading();
    }

    // ---- large messages (network thread, parsed on the parse pool) ---------------------

    // A large message is read on the parse pool, so that the other connections go on
    // meanwhile; what its own connection sends meanwhile waits in the connection's inbox, so
    // its messages still reach the server one after the other, as they came.
    void take(const Handle& hdl, Inbox& inbox, Waiting next) {
        inbox.busy = true;
        const bool queued = mParsers.submit([this, hdl, next = std::move(next), open = inbox.open] {
            auto parsed =
                next.parsed
                    ? next.parsed
                    : std::make_shared<const Incoming>(parseMessage(next.message->get_payload()));
            // A request for the resource server goes to it from here too: handing over a
            // large body (the request log writes it) is work the network thread need not do.
            // The connection's next message waits until this one is handed over.
            const bool handed =
                parsed->valid && parsed->type == as_utils::id_req && !isServerNode(parsed->uri);
            if (handed) dispatchMessage(hdl, *parsed, open);
            mEndpoint.get_io_service().post(
                [weak = weak_from_this(), hdl, parsed, handed, open]() mutable {
                    if (const auto self = weak.lock()) {
                        self->largeParsed(hdl, *parsed, handed, open);
                    }
                });
        });
        if (!queued) dropWaiting(inbox);
    }

    void largeParsed(const Handle& hdl, const Incoming& parsed, bool handed,
                     const std::shared_ptr<Open>& open) {
        if (mInboxes.find(hdl) == mInboxes.end()) return;  // the server stops
        if (!handed) dispatchMessage(hdl, parsed, open);
        // The message's buffers are gone: their pages go back to the system.
        scheduleTrim();
        const auto inbox = mInboxes.find(hdl);
        if (inbox == mInboxes.end()) return;
        inbox->second.busy = false;
        if (inbox->second.closed) {
            OnClose(hdl);
        } else {
            scheduleTurn(hdl, inbox->second);
        }
    }

    // ---- the client message road -------------------------------------------------------

    int HandleMessage(Handle hdl, const std::string& text,
                      const std::shared_ptr<Open>& open = nullptr) {
        return dispatchMessage(hdl, parseMessage(text), open);
    }

    // What the road needs of a client message, read from its text on any thread.
    static Incoming parseMessage(const std::string& text) {
        Incoming in;
        const bool tracing = Vellum::getDebugLevel() <= LOG_LEVEL_TRACE;
        // A message's values fit in a small buffer; the allocator's default first block is
        // large and costs fresh pages on every message.
        alignas(std::max_align_t) char buffer[4096];
        rapidjson::MemoryPoolAllocator<> allocator(buffer, sizeof buffer);
        rapidjson::Document document(&allocator);
        if (!as_utils::ParseValidJson(document, text, MessageSchema)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX AS] parsing json msg failed: msg = %s",
                         Util::HideEmails(text).c_str());
            return in;
        }
        in.valid = true;
        in.body = messageBody(document["Body"]);
        const auto uriMember = document.FindMember(as_utils::id_uri);
        if (uriMember != document.MemberEnd() && uriMember->value.IsString()) {
            // All of it: a NUL inside must not cut the URI short into another resource's.
            in.uri.assign(uriMember->value.GetString(), uriMember->value.GetStringLength());
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "[KDX AS] uri: %s", in.uri.c_str());
        }
        in.type = document["Type"].GetString();
        if (tracing && !in.body.empty()) {
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "[KDX AS] contract: %s",
                         Util::HideEmails(in.body).c_str());
        }
        ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__, "[KDX AS] type: %s", in.type.c_str());
        in.method = as_utils::GetMethodType(document["Method"].GetString());
        in.requestId = requestIdOf(document["RequestId"]);
        const auto statusMember = document.FindMember("Status");
        in.answered = statusMember != document.MemberEnd() && statusMember->value.IsNumber()
                          ? lowInt(statusMember->value)
                          : static_cast<int>(OK);
        return in;
    }

    int dispatchMessage(Handle hdl, const Incoming& in, const std::shared_ptr<Open>& open) {
        if (!in.valid) {
            SendMsg(hdl, statusOnly(BAD_REQUEST).serialize());
            return BAD_REQUEST;
        }
        const std::string& uri = in.uri;
        if (in.type == as_utils::id_req && uri.size() > kMaxUriBytes) {
            // Refused at the door, before it is looked up anywhere; its body is not repeated.
            const Header header(REQUEST_URL_TOO_LARGE, refusedUriShown(uri), 0, "", 0);
            SendMsg(hdl, as_utils::ConstructJsonRsp(in.method, in.requestId, header, std::string()));
            return REQUEST_URL_TOO_LARGE;
        }
        int status = -1;
        if (isServerNode(uri)) {
            status = HandleAppServiceReq(hdl, uri, in.body, in.method, in.requestId);
        } else if (in.type == as_utils::id_req) {
            status = callServer(hdl, in.method, in.requestId, uri, in.body, open);
        } else if (in.type == as_utils::id_rsp) {
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                         "[KDX AS] received response from upstream...");
            const int number = connectionNumber(hdl);
            if (number == 0 ||
                !mGate.setResponse(number, in.requestId,
                                   Response(static_cast<Status>(in.answered), in.body, {}, {}))) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[KDX AS] \"no forwarded request waits for response %llu\"",
                             static_cast<unsigned long long>(in.requestId));
            }
        }

        if (status != -1) {
            const Header header(static_cast<Status>(status), uri, 0, "", 0);
            SendMsg(hdl, as_utils::ConstructJsonRsp(in.method, in.requestId, header, in.body));
        }
        return status;
    }

    // A client request's callback, carrying its connection's token.
    Callback clientCallback(const Handle& hdl, const Record& record, CallbackMember member) {
        Callback callback = makeCallback(record, member);
        std::weak_ptr<const void> requester;
        {
            std::lock_guard<std::mutex> lock(mLock);
            const auto found = mRequesters.find(hdl);
            // A connection already closed: an expired token, so that it books nothing.
            if (found != mRequesters.end()) requester = found->second;
        }
        if (requester.expired()) requester = std::make_shared<int>(0);
        callback.setRequester(std::move(requester));
        return callback;
    }

    int callServer(Handle hdl, CallType method, std::uint64_t requestId, const std::string& uri,
                   const std::string& body, const std::shared_ptr<Open>& open) {
        const auto server = getKDX();
        const auto record =
            std::make_shared<OwnerData>(hdl, requestId, method, open, uri.size() + body.size());
        const int refused = BAD_REQUEST;
        std::uint32_t taskId = 0;
        if (server) {
            switch (method) {
                case POST:
                    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                                 "[KDX AS] calling KDX post()...");
                    taskId = server->post(uri, body,
                                          clientCallback(hdl, record, &Impl::commonSubscriptionCb));
                    break;
                case GET:
                    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                                 "[KDX AS] calling KDX get()...");
                    taskId =
                        server->get(uri, body, clientCallback(hdl, record, &Impl::commonRestCb));
                    break;
                case PUT:
                    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                                 "[KDX AS] calling KDX put()...");
                    taskId =
                        server->put(uri, body, clientCallback(hdl, record, &Impl::commonRestCb));
                    break;
                case DEL:
                    // Whether it may release the name the resource server decides, as for
                    // every request.
                    ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                                 "[KDX AS] calling KDX del()...");
                    taskId =
                        server->del(uri, body, clientCallback(hdl, record, &Impl::commonRestCb));
                    break;
                default:
                    break;
            }
        }
        record->mTaskId = taskId;
        const std::string name = callTypeName(method);
        if (taskId != 0) {
            ____debugOut(LOG_LEVEL_TRACE, __FILE__, __LINE__,
                         "[KDX AS] %s-call propagated to KDX (taski-id %d)", name.c_str(),
                         static_cast<int>(taskId));
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"KDX task id: %i\"",
                         static_cast<int>(taskId));
            return -1;
        }
        record->answered();
        ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "[KDX AS] %s-call rejected",
                     name.c_str());
        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"%s-call rejected by KDX!\"",
                     name.c_str());
        return refused;
    }

    // After a DEL of the key answered 200: the key and every name booked below it leave the
    // book once the resource server no longer holds them for the request that booked them. A
    // DEL answered 200 may leave its owner in place (a kept service), which keeps its booking,
    // or the owner could never release it again.
    void forgetReleased(const std::string& key) {
        const auto server = getKDX();
        std::vector<std::pair<std::string, std::uint32_t>> booked;
        {
            std::lock_guard<std::mutex> lock(mLock);
            for (const auto& entry : mBookkeeping) {
                const std::string& name = entry.first;
                if (name == key || (name.size() > key.size() && name[key.size()] == '/' &&
                                    startsWith(name, key))) {
                    booked.emplace_back(name, entry.second->mTaskId.load());
                }
            }
        }
        if (booked.empty()) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "[KDX AS] %s ignored. not in bookkeeping.", key.c_str());
            return;
        }
        for (const auto& name : booked) {
            if (server &&
                server->ownerOf(std::string(as_utils::base_uri) + name.first) == name.second) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mLock);
            const auto found = mBookkeeping.find(name.first);
            if (found != mBookkeeping.end() && found->second->mTaskId == name.second) {
                mBookkeeping.erase(found);
            }
        }
    }

    // The text goes out on the network thread, which owns every connection's output queue:
    // there the queue's size is known exactly and a connection over the limit is dropped
    // before its queue grows further. From another thread the text is handed over; it then
    // counts as sent if the connection was in the table.
    bool SendMsg(Handle hdl, std::string text) {
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mLock);
            known = mConnections.count(hdl) != 0;
        }
        auto& loop = mEndpoint.get_io_service();
        if (!known || loop.get_executor().running_in_this_thread()) {
            const bool sent = known && sendOnLoop(hdl, text);
            checkOutgoing(text);
            return sent;
        }
        checkOutgoing(text);
        // Weak: a text still queued when the loop ends must not keep this object alive.
        loop.post([weak = weak_from_this(), hdl, text = std::move(text)] {
            if (const auto self = weak.lock()) self->sendOnLoop(hdl, text);
        });
        return true;
    }

    static void checkOutgoing(const std::string& text) {
        if (!as_utils::ValidateAgainstSchema(text, MessageSchema)) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX AS] Validation against JSON schema failed");
        }
    }

    bool sendOnLoop(const Handle& hdl, const std::string& text) {
        websocketpp::lib::error_code error;
        const auto connection = mEndpoint.get_con_from_hdl(hdl, error);
        // Gone or going since the text was handed over: nobody is left to read it.
        if (error || connection->get_state() != websocketpp::session::state::open) return false;
        auto& counted = mOutputs[hdl];
        if (!counted) counted = std::make_shared<Unsent>(mTotalUnsent);
        const std::shared_ptr<Unsent> output = counted;
        const std::size_t size = text.size() + kFrameOverhead;
        const std::size_t unsent = output->bytes();
        if (unsent + size > mMaxUnsentBytes) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX AS] closing connection %d from %s: it does not read its output "
                         "(%lu bytes unsent, limit %lu)",
                         connectionNumber(hdl), connection->get_remote_endpoint().c_str(),
                         static_cast<unsigned long>(unsent + size),
                         static_cast<unsigned long>(mMaxUnsentBytes));
            // A closing handshake would queue behind the output it does not read: drop the
            // connection at once, which frees its queue.
            connection->terminate(websocketpp::lib::error_code());
            return false;
        }
        if (*mTotalUnsent + size > mMaxTotalUnsentBytes && !makeRoomForOutput(hdl, size)) {
            return false;
        }
        {
            // The frame the send makes holds these bytes until it is written.
            Charge charge{output, size};
            const ChargeScope scope(charge);
            error = connection->send(text, websocketpp::frame::opcode::text);
        }
        if (error) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX AS] WebsocketServer::SendMsg: Error sending message: %s, "
                         "message: %s",
                         error.message().c_str(), text.c_str());
            return false;
        }
        return true;
    }

    // Keeps the output of all connections together under its limit: while adding `adding`
    // bytes to `hdl` would pass it, the connection that holds the most is dropped. False when
    // that is `hdl` itself.
    bool makeRoomForOutput(const Handle& hdl, std::size_t adding) {
        std::vector<std::pair<Handle, int>> connections;
        {
            std::lock_guard<std::mutex> lock(mLock);
            connections.assign(mConnections.begin(), mConnections.end());
        }
        for (;;) {
            std::size_t total = adding;
            std::size_t most = 0;
            Endpoint::connection_ptr largest;
            int number = 0;
            bool largestIsCaller = false;
            for (const auto& entry : connections) {
                websocketpp::lib::error_code error;
                const auto connection = mEndpoint.get_con_from_hdl(entry.first, error);
                if (error || connection->get_state() != websocketpp::session::state::open) {
                    continue;
                }
                const bool caller = sameConnection(entry.first, hdl);
                const auto output = mOutputs.find(entry.first);
                const std::size_t held = (output == mOutputs.end() ? 0 : output->second->bytes()) +
                                         (caller ? adding : 0);
                total += held - (caller ? adding : 0);
                if (held > most) {
                    most = held;
                    largest = connection;
                    number = entry.second;
                    largestIsCaller = caller;
                }
            }
            if (total <= mMaxTotalUnsentBytes || !largest) return true;
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "[KDX AS] closing connection %d from %s: it holds the most unsent output "
                         "(%lu bytes) of all connections (%lu bytes unsent, limit %lu)",
                         number, largest->get_remote_endpoint().c_str(),
                         static_cast<unsigned long>(most), static_cast<unsigned long>(total),
                         static_cast<unsigned long>(mMaxTotalUnsentBytes));
            largest->terminate(websocketpp::lib::error_code());
            if (largestIsCaller) return false;
        }
    }

    // ---- callbacks (task-pool threads) -------------------------------------------------

    Response commonRestCb(OwnerData& record, std::uint32_t taskId, CallType type,
                          const Header& header, const void* body) {
        if (type != RESPONSE) return statusOnly(INTERNAL_SERVER_ERROR);
        checkTaskId(record, taskId);
        if (record.mCallType == DEL && !header.mUri.empty() && header.mStatus == OK) {
            forgetReleased(bookingKey(header.mUri));
        }
        SendMsg(record.mConnection, as_utils::ConstructJsonRsp(record.mCallType, record.mRequestId,
                                                               header, bodyText(body)));
        record.answered();
        return Response();
    }

    Response commonSubscriptionCb(OwnerData& record, std::uint32_t taskId, CallType type,
                                  const Header& header, const void* body) {
        if (type == RESPONSE) {
            // A booking answered is no longer an open request, whether it holds its name on.
            record.answered();
            checkTaskId(record, taskId);
            const bool created =
                header.mStatus == OK || header.mStatus == CREATED || header.mStatus == NO_CONTENT;
            if (!header.mLocation.empty() && created &&
                header.mLocation.find(kBypassRouter) == std::string::npos) {
                const std::string key = bookingKey(header.mLocation);
                const bool booking = bookingKey(header.mUri).empty();
                const auto server = getKDX();
                bool lost = false;
                {
                    std::lock_guard<std::mutex> lock(mLock);
                    const auto found = findRecord(record);
                    // A booking that a name of the service's own took before its answer came
                    // back is no longer the client's. Asked under the book's lock: a name taken
                    // later is let go by the release the client is told of.
                    lost = booking && server &&
                           server->ownerOf(std::string(as_utils::base_uri) + key) != taskId;
                    // A connection that closed meanwhile had its names released already.
                    if (found && !lost && mConnections.count(record.mConnection) != 0) {
                        mBookkeeping[key] = found;
                        ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                     "[KDX AS] \"uri %s added to book-keeping\"",
                                     header.mLocation.c_str());
                    }
                }
                if (lost) {
                    ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                                 "[KDX AS] \"uri %s was taken before its booking was answered\"",
                                 header.mLocation.c_str());
                    const Header refused(CONFLICT, std::string(), header.mUri, 0, header.mLocation,
                                         taskId);
                    const bool sent =
                        SendMsg(record.mConnection,
                                as_utils::ConstructJsonRsp(record.mCallType, record.mRequestId,
                                                           refused, std::string()));
                    return sent ? Response() : statusOnly(SERVICE_UNAVAILABLE);
                }
            }
            const bool sent = SendMsg(
                record.mConnection, as_utils::ConstructJsonRsp(record.mCallType, record.mRequestId,
                                                               header, bodyText(body)));
            return sent ? Response() : statusOnly(SERVICE_UNAVAILABLE);
        }

        // Clients see the URI they booked, without scheme.
        const std::string uri = as_utils::StripProtocolPrefix(header.mUri);
        if (uri.empty()) return statusOnly(BAD_REQUEST);
        const std::string name = callTypeName(type);
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "[KDX AS] request %s to upstream (uri: %s)", name.c_str(), uri.c_str());
        if (uri.find(kBypassRouter) == std::string::npos) {
            std::lock_guard<std::mutex> lock(mLock);
            if (mBookkeeping.count(bookingKey(header.mUri)) == 0) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                             "[KDX AS] Uri '%s' not found in bookkeeping. Ignoring request.",
                             uri.c_str());
                return statusOnly(NOT_FOUND);
            }
        }

        switch (type) {
            case POST:
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                             "[KDX AS] received subscription request, approving and returning %lu "
                             "to KDX",
                             static_cast<unsigned long>(NO_CONTENT));
                return statusOnly(NO_CONTENT);
            case DEL: {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "[KDX AS] DEL of '%s' approved.",
                             uri.c_str());
                // Told that the resource server let go of the name (a name of the service's
                // own took its place, or a DEL released a name above it): the book lets go too.
                const std::string key = bookingKey(header.mUri);
                const auto server = getKDX();
                if (server && server->ownerOf(std::string(as_utils::base_uri) + key) != taskId) {
                    std::lock_guard<std::mutex> lock(mLock);
                    mBookkeeping.erase(key);
                }
                return statusOnly(OK);
            }
            default:
                break;
        }

        const std::uint64_t id = as_utils::NextRequestId(record.mCounter);
        const std::string message = as_utils::ConstructJsonReq(type, id, uri, bodyText(body));
        const bool waits = (type == GET || type == PUT) && !startsWith(uri, kEventListener);
        if (!waits) {
            if (type == GET || type == PUT) {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                             "[KDX AS] forwarding event to upstream, %lu to be returned to KDX",
                             static_cast<unsigned long>(ACCEPTED));
            } else {
                ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                             "[KDX AS] forwarding request to upstream, %lu to be returned to KDX",
                             static_cast<unsigned long>(ACCEPTED));
            }
            return statusOnly(SendMsg(record.mConnection, message) ? ACCEPTED
                                                                   : SERVICE_UNAVAILABLE);
        }

        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__,
                     "[KDX AS] forwarding request to upstream and waiting response");
        const int number = connectionNumber(record.mConnection);
        if (number == 0) return statusOnly(SERVICE_UNAVAILABLE);
        // The answer, or 408 or 503, comes later through the gate; no worker waits for it.
        auto later = std::make_shared<DeferredResponse>();
        const auto ticket = mGate.expect(
            id, number, [later](Response answer) { later->complete(std::move(answer)); });
        if (!SendMsg(record.mConnection, message)) {
            mGate.erase(ticket);
            return statusOnly(SERVICE_UNAVAILABLE);
        }
        scheduleTimeOuts();
        return Response::later(std::move(later));
    }

    Response AppServiceCb(OwnerData& record, std::uint32_t taskId, CallType type,
                          const Header& header, const void* body) {
        switch (type) {
            case POST:
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[KDX AS] \"POST-request not implemented\"");
                return statusOnly(NOT_IMPLEMENTED);
            case GET:
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"GET-request...\"");
                return statusOnly(INTERNAL_SERVER_ERROR);
            case PUT:
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"PUT-request...\"");
                return statusOnly(OK);
            case DEL:
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"DEL-request...\"");
                return statusOnly(OK);
            case RESPONSE:
                break;
            default:
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"unknown type: %i!\"",
                             static_cast<int>(type));
                return statusOnly(INTERNAL_SERVER_ERROR);
        }
        if (record.mCallType == DEL) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"DEL-response...\"");
            SendMsg(record.mConnection,
                    as_utils::ConstructJsonRsp(record.mCallType, record.mRequestId, header,
                                               bodyText(body)));
        } else if (record.mCallType == PUT) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "[KDX AS] \"PUT-response, init can continue...\"");
            Go();
        } else if (record.mCallType == POST) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "[KDX AS] \"POST-response: id=%i, stored=%i\"", static_cast<int>(taskId),
                         static_cast<int>(record.mTaskId.load()));
            if (header.mStatus != Response::kNoStatus && !header.mLocation.empty()) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[KDX AS] \"Service '%s', status = %lu\"", header.mLocation.c_str(),
                             static_cast<unsigned long>(header.mStatus));
            }
            Go();
        }
        return Response();
    }

    Response DevListenerCb(OwnerData& record, std::uint32_t taskId, CallType type,
                           const Header& header, const void* body) {
        if (type == PUT) {
            rapidjson::Document event;
            if (!as_utils::ParseJson(event, bodyText(body)) || !event.IsObject() ||
                !event.HasMember("Method")) {
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[KDX AS] \"Invalid event received\"");
            } else {
                const auto& method = event["Method"];
                const bool isGet = method.IsString() && strcasecmp(method.GetString(), "GET") == 0;
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"Event received%s\"",
                             isGet ? ", but ignored." : "");
            }
            return statusOnly(OK);
        }
        if (type != RESPONSE) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "[KDX AS] \"unexpected %s-request! ignored...\"",
                         callTypeName(type).c_str());
            return Response();
        }
        switch (record.mCallType) {
            case GET:
            case PUT:
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[KDX AS] \"unexpected %s-response! ignored...\"",
                             as_utils::calltypes[RESPONSE]);
                Go();
                break;
            case DEL:
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__, "[KDX AS] \"DEL-response...\"");
                SendMsg(record.mConnection,
                        as_utils::ConstructJsonRsp(record.mCallType, record.mRequestId, header,
                                                   bodyText(body)));
                break;
            case POST:
                ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                             "[KDX AS] \"POST-response: id=%i, stored=%i\"",
                             static_cast<int>(taskId), static_cast<int>(record.mTaskId.load()));
                if (header.mStatus != Response::kNoStatus && !header.mLocation.empty()) {
                    ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                                 "[KDX AS] \"%s-subscription done, status = %lu\"",
                                 header.mLocation.c_str(),
                                 static_cast<unsigned long>(header.mStatus));
                }
                Go();
                break;
            default:
                break;
        }
        return Response();
    }

    // ---- the server's own node ---------------------------------------------------------

    int HandleAppServiceReq(Handle hdl, const std::string& uri, const std::string& body,
                            CallType method, std::uint64_t requestId) {
        std::vector<std::string> pieces;
        if (as_utils::ChopUp(pieces, uri.c_str(), ":/") < 2) return FORBIDDEN;
        if (method == POST || method == GET || method == PUT) return NOT_IMPLEMENTED;
        if (method != DEL) return BAD_REQUEST;
        // The node itself, however spelled; a name below it or beside it is none of its.
        if (bookingKey(uri) != "appserver") return NOT_IMPLEMENTED;

        if (!body.empty()) {
            rapidjson::Document parsed;
            if (as_utils::ParseJson(parsed, body) && parsed.IsObject()) {
                const auto member = parsed.FindMember("ignoreHangingConnections");
                if (member != parsed.MemberEnd()) {
                    if (!member->value.IsBool()) return BAD_REQUEST;
                    mIgnoreHangingConnections = member->value.GetBool();
                }
            }
        }
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "%s",
                     mIgnoreHangingConnections
                         ? "[KDX AS] Closing server on next websocket close"
                         : "[KDX AS] Closing server after all websocket connections are closed");

        const auto record = std::make_shared<OwnerData>(hdl, requestId, DEL);
        mEndpoint.clear_error_channels(websocketpp::log::elevel::all);
        if (const auto server = getKDX()) {
            record->mTaskId = server->del(uri, body, makeCallback(record, &Impl::AppServiceCb));
        }
        websocketpp::lib::error_code ignored;
        mEndpoint.stop_listening(ignored);
        mEndpoint.stop_perpetual();
        cancelSignals();
        mClosing = true;
        return -1;
    }

    // ---- stopping ----------------------------------------------------------------------

    void StopOnLoop() {
        mStopping = true;
        websocketpp::lib::error_code error;
        mEndpoint.stop_listening(error);
        if (error) {
            ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__,
                         "exception while stopping server (): reason = %s",
                         error.message().c_str());
        } else {
            closeConnections();
        }
        cancelSignals();
        ____debugOut(LOG_LEVEL_INFO, __FILE__, __LINE__, "[KDX AS] stopped server");
    }

    void closeConnections() {
        mEndpoint.stop_perpetual();
        mGate.close();
        // No wait is left for the time-outs' timer, which would otherwise hold the loop until
        // the latest of them.
        if (mTimeOuts) {
            boost::system::error_code ignored;
            mTimeOuts->cancel(ignored);
        }
        std::map<Handle, int, std::owner_less<Handle>> connections;
        {
            std::lock_guard<std::mutex> lock(mLock);
            connections.swap(mConnections);
        }
        // A paused connection reads again, or the client's side of the closing handshake
        // would never be read.
        for (auto& entry : mInboxes) resumeReading(entry.second);
        for (const auto& entry : connections) {
            websocketpp::lib::error_code error;
            mEndpoint.close(entry.first, websocketpp::close::status::going_away, "", error);
            if (error) {
                ____debugOut(LOG_LEVEL_ERROR, __FILE__, __LINE__, "Error closing connection %d: %s",
                             entry.second, error.message().c_str());
            }
        }
    }

    // The gate's time-outs run on the network loop's timer, set for the earliest open wait.
    void scheduleTimeOuts() {
        mEndpoint.get_io_service().post([weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->expireWaits();
        });
    }

    void expireWaits() {
        const auto next = mGate.expire(ResponseGate::Clock::now());
        if (!next) return;
        mTimeOuts->expires_at(*next);
        std::weak_ptr<Impl> weak = shared_from_this();
        mTimeOuts->async_wait([weak](const boost::system::error_code& error) {
            if (error) return;
            if (const auto self = weak.lock()) self->expireWaits();
        });
    }

    // Freed heap pages go back to the system a little after large buffers were let go
    // (a closed connection's backlog, a large message), when whatever still held them on the
    // loop has run; one trim serves every release meanwhile.
    void scheduleTrim() {
        if (mTrimScheduled || mStopping) return;
        mTrimScheduled = true;
        mTrim->expires_after(kTrimDelay);
        mTrim->async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
            const auto self = weak.lock();
            if (!self) return;
            self->mTrimScheduled = false;
            if (!error) Process::releaseFreeMemory();
        });
    }

    void cancelSignals() {
        if (!mSignals) return;
        boost::system::error_code ignored;
        mSignals->cancel(ignored);
    }

    // ---- helpers -----------------------------------------------------------------------

    static bool sameConnection(const Handle& left, const Handle& right) {
        return !left.owner_before(right) && !right.owner_before(left);
    }

    int connectionNumber(const Handle& hdl) {
        std::lock_guard<std::mutex> lock(mLock);
        const auto found = mConnections.find(hdl);
        return found == mConnections.end() ? 0 : found->second;
    }

    void checkTaskId(const OwnerData& record, std::uint32_t taskId) {
        if (taskId != record.mTaskId) {
            ____debugOut(LOG_LEVEL_DEBUG, __FILE__, __LINE__,
                         "[KDX AS] \"task id inconsistency: received %i, stored %i\"",
                         static_cast<int>(taskId), static_cast<int>(record.mTaskId.load()));
        }
    }

    // The shared record behind a callback's reference, so the bookkeeping co-owns it.
    static Record findRecord(OwnerData& record) { return record.shared_from_this(); }

    std::shared_ptr<Server> mServer;
    std::mutex mInitMutex;
    Endpoint mEndpoint;
    // Counts a resource server callback while it runs.
    class InFlight {
    public:
        explicit InFlight(Impl& impl) : mImpl(impl) {
            std::lock_guard<std::mutex> lock(mImpl.mInFlightLock);
            ++mImpl.mInFlight;
        }
        ~InFlight() {
            std::lock_guard<std::mutex> lock(mImpl.mInFlightLock);
            if (--mImpl.mInFlight == 0) mImpl.mInFlightDone.notify_all();
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        Impl& mImpl;
    };
    static constexpr std::chrono::seconds kInFlightWait{10};
    std::mutex mInFlightLock;
    std::condition_variable mInFlightDone;
    int mInFlight = 0;

    // Guards the server reference, the connection table and the bookkeeping.
    mutable std::mutex mLock;
    std::map<Handle, int, std::owner_less<Handle>> mConnections;
    int mNextConnection = 1;
    // Keyed by the resource server's form of the location (bookingKey).
    std::unordered_map<std::string, Record> mBookkeeping;
    // Each open connection's token: its requests carry it, and its bookings go when it goes.
    std::map<Handle, std::shared_ptr<const void>, std::owner_less<Handle>> mRequesters;
    Record mServiceOwner;
    std::mutex mGoMutex;
    std::condition_variable mGoCondition;
    bool mGo = false;
    // Written and read on the network thread only.
    bool mClosing = false;
    bool mIgnoreHangingConnections = false;
    // Set by a stop (a signal or `Stop`), unlike the closing that a client's DEL starts.
    bool mStopping = false;
    OriginPolicy mOrigins;
    std::size_t mMaxUnsentBytes = kDefaultMaxUnsentBytes;
    std::size_t mMaxTotalUnsentBytes = kDefaultMaxTotalUnsentBytes;
    std::map<Handle, Inbox, std::owner_less<Handle>> mInboxes;
    // Reads large messages off the network thread. Joined first when the server goes, so
    // that no job outlives what it posts to.
    ThreadPool mParsers{kParseWorkers};
    // Every open connection's unsent output (network thread only), and their total.
    std::map<Handle, std::shared_ptr<Unsent>, std::owner_less<Handle>> mOutputs;
    const std::shared_ptr<std::atomic<std::size_t>> mTotalUnsent =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::unique_ptr<boost::asio::signal_set> mSignals;
    std::unique_ptr<boost::asio::steady_timer> mTimeOuts;
    std::unique_ptr<boost::asio::steady_timer> mTrim;
    static constexpr std::chrono::milliseconds kTrimDelay{200};
    bool mTrimScheduled = false;
    ResponseGate mGate;
};

WebsocketServer::WebsocketServer(std::shared_ptr<Server> server,
                                 std::chrono::milliseconds answerTimeout)
    : mImpl(std::make_shared<Impl>(std::move(server), answerTimeout)) {}

WebsocketServer::~WebsocketServer() { mImpl->shutdown(); }

void WebsocketServer::Run(const Factory& factory, std::uint16_t port) { mImpl->Run(factory, port); }

void WebsocketServer::Stop() { mImpl->Stop(); }

void WebsocketServer::StopOnSignals(std::initializer_list<int> signals) {
    mImpl->StopOnSignals(signals);
}

std::shared_ptr<Server> WebsocketServer::getKDX() const { return mImpl->getKDX(); }

}  // namespace KDX
