#pragma once

#include "core/kdx/CallType.h"
#include "core/kdx/Header.h"
#include "core/kdx/Response.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace KDX {

// What a request carries to receive its answer, and what an owner of a location carries to
// receive the requests addressed to it. The body points at the body text (a std::string) for
// the time of the call, or is null.
class Callback {
public:
    using Function =
        std::function<Response(std::uint32_t, CallType, const Header&, const void* body)>;

    Callback() = default;
    explicit Callback(Function function) : mFunction(std::move(function)) {}
    explicit Callback(std::shared_ptr<Callback> delegate) : mDelegate(std::move(delegate)) {}
    virtual ~Callback() = default;

    Callback(const Callback&) = default;
    Callback(Callback&&) = default;
    Callback& operator=(const Callback&) = default;
    Callback& operator=(Callback&&) = default;

    // The delegate when there is one, else the function; with neither, status 500.
    virtual Response operator()(std::uint32_t taskId, CallType type, const Header& header,
                                const void* body) const {
        if (mDelegate) return (*mDelegate)(taskId, type, header, body);
        if (mFunction) return mFunction(taskId, type, header, body);
        return Response(INTERNAL_SERVER_ERROR, {}, {}, {});
    }

    bool hasTarget() const { return mDelegate || mFunction; }

    // Ties the callback to the object that answers through it, so that an owner whose object
    // is gone can be told apart from a live one.
    void setLifetime(std::weak_ptr<const void> lifetime) {
        mLifetime = std::move(lifetime);
        mTracked = true;
    }
    bool expired() const { return mTracked && mLifetime.expired(); }

    // The client connection a request came from: the names it books are its own, no other
    // connection's booking sits at, above or below them, and they go when it goes (its token
    // expires). Requests of the server itself carry none.
    void setRequester(std::weak_ptr<const void> requester) {
        mRequester = std::move(requester);
        mHasRequester = true;
    }
    bool hasRequester() const { return mHasRequester; }
    const std::weak_ptr<const void>& requester() const { return mRequester; }
    bool requesterGone() const { return mHasRequester && mRequester.expired(); }
    bool isFrom(const std::weak_ptr<const void>& requester) const {
        return mHasRequester && !mRequester.owner_before(requester) &&
               !requester.owner_before(mRequester);
    }
    bool sameRequester(const Callback& other) const {
        return other.mHasRequester && isFrom(other.mRequester);
    }

    // A callback of the service's own that a client's request made it give (the node of a
    // device the client posted): what it comes to own is the service's, but the client's
    // request lends it no power over another client's names.
    void setOnBehalfOf(std::weak_ptr<const void> requester) {
        mOnBehalfOf = std::move(requester);
        mHasOnBehalfOf = true;
    }
    // Whether it acts for a client, and the owner's callback is not from that client.
    bool onBehalfOfAnother(const Callback& owner) const {
        return mHasOnBehalfOf && !owner.isFrom(mOnBehalfOf);
    }

    // The location this callback comes to own stays its owner's for good: no DEL releases it
    // and no client's DEL reaches it (the server's own node).
    void setPermanent() { mPermanent = true; }
    bool permanent() const { return mPermanent; }

private:
    Function mFunction;
    std::shared_ptr<Callback> mDelegate;
    std::weak_ptr<const void> mLifetime;
    bool mTracked = false;
    std::weak_ptr<const void> mRequester;
    bool mHasRequester = false;
    std::weak_ptr<const void> mOnBehalfOf;
    bool mHasOnBehalfOf = false;
    bool mPermanent = false;
};

}  // namespace KDX
