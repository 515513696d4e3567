#pragma once

namespace lattice {

// Calls handed to the middleware's threads. They are referenced, never owned, by whoever
// runs them.
template <typename R>
class IFunctor0 {
public:
    virtual ~IFunctor0() = default;
    virtual R operator()() = 0;
};

template <typename R, typename A>
class IFunctor1 {
public:
    virtual ~IFunctor1() = default;
    virtual R operator()(A argument) = 0;
};

template <typename R, typename A, typename B, typename C, typename D>
class IFunctor4 {
public:
    virtual ~IFunctor4() = default;
    virtual R operator()(A a, B b, C c, D d) = 0;
};

// A functor over an object and one of its const member functions.
template <typename T, typename R>
class ConstMemberFunctor0 final : public IFunctor0<R> {
public:
    using Member = R (T::*)() const;
    ConstMemberFunctor0(const T& object, Member member) : mObject(object), mMember(member) {}
    R operator()() override { return (mObject.*mMember)(); }

private:
    const T& mObject;
    Member mMember;
};

}  // namespace lattice
