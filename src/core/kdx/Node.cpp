/*
 * Keeps the resource tree: nodes are attached under a parent, looked up by full name, and erased
 * or detached again. A full name is not stored but built by walking up the parent links, so it
 * follows the node's place in the tree. createChild attaches a child before registering it and
 * takes it out again if registration fails. Children and the detached list share one recursive
 * lock, the parent link has another, and walks over the tree work on copies of the child maps.
 */
#include "core/kdx/Node.h"

#include "core/common/StringConversions.h"

#include <algorithm>

namespace KDX {

const std::string Node::kSeparator = "/";

// For example, "/a//b c/" loses its blank and becomes "a/bc": a "/" is copied only after some
// other character, and one left at the end is dropped.
void pathClamp(std::string& path) {
    path.erase(std::remove(path.begin(), path.end(), ' '), path.end());
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '/' && (out.empty() || out.back() == '/')) continue;
        out += c;
    }
    if (!out.empty() && out.back() == '/') out.pop_back();
    path.swap(out);
}

Node::Node() { init(); }

Node::Node(std::string name) : mName(std::move(name)) { init(); }

Node::~Node() = default;

// The name is clamped before it can become a key in a parent's map, which is why eraseChild and
// detach clamp the name they are given.
void Node::init() { pathClamp(mName); }

std::shared_ptr<Node> Node::getParent() const {
    std::lock_guard<std::mutex> guard(mParentLock);
    return mParent.lock();
}

void Node::clearParent() {
    std::lock_guard<std::mutex> guard(mParentLock);
    mParent.reset();
}

std::shared_ptr<Node> Node::getRoot() {
    // The node must already be owned by a shared pointer, otherwise this throws std::bad_weak_ptr;
    // a constructor therefore cannot call it.
    std::shared_ptr<Node> node = shared_from_this();
    while (auto parent = node->getParent()) node = parent;
    return node;
}

std::string Node::getFullName() const {
    const auto parent = getParent();
    if (!parent) return mName;
    // Below a root with an empty name, child "api" first gives "/api"; clamping makes it "api".
    std::string name = parent->getFullName() + kSeparator + mName;
    pathClamp(name);
    return name;
}

Node::Children Node::getChildren() const {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    return mChildren;
}

Node::Children Node::getSiblings() const {
    const auto parent = getParent();
    if (!parent) return {};
    auto siblings = parent->getChildren();
    // getChildren returned a copy, so this leaves the parent's own map alone.
    siblings.erase(mName);
    return siblings;
}

std::shared_ptr<Node> Node::find(std::string path, bool lower) {
    if (path.empty()) return nullptr;
    pathClamp(path);
    if (lower) path = Util::tolower(path);
    // findNormalised compares only nodes below the one it gets, so the root is compared here.
    const auto root = getRoot();
    std::string rootName = root->getFullName();
    if (lower) rootName = Util::tolower(rootName);
    // The top node's name is empty: an empty path never reaches it.
    if (!path.empty() && rootName == path) return root;
    return path.empty() ? nullptr : findNormalised(path, *root, lower);
}

std::shared_ptr<Node> Node::findChild(const std::string& path, const Node& node,
                                      bool lower) const {
    if (path.empty()) return nullptr;
    // Normalised once for the whole subtree.
    std::string normalised = path;
    pathClamp(normalised);
    if (lower) normalised = Util::tolower(normalised);
    if (normalised.empty()) return nullptr;
    return findNormalised(normalised, node, lower);
}

std::shared_ptr<Node> Node::findNormalised(const std::string& path, const Node& node,
                                           bool lower) {
    // Depth first, comparing whole full names instead of one segment per level, since a node's
    // name may itself contain "/". The loop runs over a copy, so this node's lock is not held
    // during the descent.
    for (const auto& entry : node.getChildren()) {
        const auto& child = entry.second;
        std::string name = child->getFullName();
        if (lower) name = Util::tolower(name);
        if (name == path) return child;
        if (auto found = findNormalised(path, *child, lower)) return found;
    }
    return nullptr;
}

std::shared_ptr<Node> Node::findChild(const std::string& path, bool lower) const {
    return findChild(path, *this, lower);
}

Response Node::createChild(const std::shared_ptr<Node>& child, const Header* cause) {
    if (!child) return Response::makeError(INTERNAL_SERVER_ERROR, "Node was null");
    if (child->getParent()) {
        return Response::makeError(BAD_REQUEST,
                                   "Node already has a parent. Reparenting not allowed");
    }
    if (child->mName.empty()) return Response::makeError(BAD_REQUEST, "Node must have a name");

    std::string path = getFullName() + kSeparator + child->mName;
    pathClamp(path);
    // This check ignores letter case, unlike the keys of mChildren: with "api/Foo" in the tree,
    // adding "foo" below "api" ends here.
    if (find(path, true)) return Response::makeError(CONFLICT, "Node " + path + "already exists");

    {
        std::lock_guard<std::recursive_mutex> guard(mLock);
        // The search above ran without mLock, so another thread may have added the same name
        // since.
        if (mChildren.count(child->mName) != 0) {
            return Response::makeError(CONFLICT, "Node with this name already exists as child");
        }
        mChildren.emplace(child->mName, child);
    }
    {
        std::lock_guard<std::mutex> guard(child->mParentLock);
        child->mParent = shared_from_this();
    }

    // The child is linked in both directions by now, so its registration can use its full name and
    // reach the root.
    Response answer = child->registerNode(cause);
    const auto status = answer.status();
    // An empty answer, OK, PARTIAL and CONFLICT leave the child in the tree; any other status
    // takes it out again. The default doRegisterNode answers PARTIAL, so a plain node stays.
    if (!answer.empty() && status != OK && status != PARTIAL && status != CONFLICT) {
        eraseChild(child->mName);
    }
    return answer;
}

Response Node::createSibling(const std::shared_ptr<Node>& node) {
    const auto parent = getParent();
    if (!parent) return Response::makeError(BAD_REQUEST, "Root cannot have sibling nodes");
    return parent->createChild(node);
}

Response Node::registerNode(const Header* cause) {
    Response answer = doRegisterNode(cause);
    // Runs whatever the answer was, and before createChild removes a child whose registration
    // failed.
    registerFinished();
    return answer;
}

Response Node::doRegisterNode(const Header*) {
    return Response::makeError(PARTIAL,
                               "Node " + getFullName() + " is registered in the tree hierarchy");
}

bool Node::eraseChild(std::string name) {
    pathClamp(name);
    std::lock_guard<std::recursive_mutex> guard(mLock);
    const auto it = mChildren.find(name);
    if (it == mChildren.end()) return false;
    // Holds the child while its links are cut. Whoever else still holds it afterwards sees a node
    // without parent or children.
    const auto child = it->second;
    child->clearParent();
    child->clearChildren();
    mChildren.erase(it);
    return true;
}

bool Node::erase(std::string path) {
    const auto node = find(path, true);
    if (!node) return false;
    const auto parent = node->getParent();
    if (!parent) return false;
    pathClamp(path);
    const auto slash = path.rfind(kSeparator);
    // The last segment serves as the key in the parent's map: "api/dev/" is clamped to "api/dev"
    // and yields "dev".
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty()) return false;
    // Exact comparison in eraseChild: a path in another case than the stored name is found
    // above but removes nothing.
    return parent->eraseChild(last);
}

namespace {

// A detached node that is gone, or attached again (a device that came back), is none of its
// old parent's business any more.
bool settled(const Node& parent, const std::weak_ptr<Node>& detached) {
    const auto node = detached.lock();
    if (!node) return true;
    const auto current = node->getParent();
    // detachMe clears the parent link, so a node without a parent still counts as detached.
    if (!current) return false;
    if (current.get() != &parent) return true;
    // detach leaves the parent link in place, so a link to this parent does not show that the node
    // is back. Only a map entry holding this very node does; a new node under the same name does
    // not count.
    const auto children = parent.getChildren();
    const auto child = children.find(node->getName());
    return child != children.end() && child->second == node;
}

}  // namespace

// Unlike eraseChild, this leaves the child's parent link and children as they are.
bool Node::detach(std::string name) {
    pathClamp(name);
    std::lock_guard<std::recursive_mutex> guard(mLock);
    const auto it = mChildren.find(name);
    if (it == mChildren.end()) return false;
    // Drops settled entries so that the list does not grow with each detach. settled locks mLock
    // again through getChildren, which works because the lock is recursive.
    mDetached.erase(
        std::remove_if(mDetached.begin(), mDetached.end(),
                       [this](const std::weak_ptr<Node>& n) { return settled(*this, n); }),
        mDetached.end());
    mDetached.push_back(it->second);
    mChildren.erase(it);
    return true;
}

bool Node::detachMe() {
    const auto parent = getParent();
    if (!parent) return false;
    const bool detached = parent->detach(mName);
    // Cleared even when the parent no longer listed the name, in which case the result is false.
    clearParent();
    return detached;
}

void Node::cleanDetached() {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    for (const auto& detached : mDetached) {
        // A node attached again must keep its new parent link and its children.
        if (settled(*this, detached)) continue;
        const auto node = detached.lock();
        node->clearParent();
        node->clearChildren();
    }
    mDetached.clear();
}

std::size_t Node::detachedCount() const {
    std::lock_guard<std::recursive_mutex> guard(mLock);
    return static_cast<std::size_t>(
        std::count_if(mDetached.begin(), mDetached.end(),
                      [this](const std::weak_ptr<Node>& n) { return !settled(*this, n); }));
}

void Node::clearChildren() {
    // Detached children are no longer in mChildren, so the loop below would miss them.
    cleanDetached();
    std::lock_guard<std::recursive_mutex> guard(mLock);
    for (const auto& entry : mChildren) {
        entry.second->clearParent();
        entry.second->clearChildren();
    }
    mChildren.clear();
}

void Node::listInto(std::vector<std::shared_ptr<Node>>& out) const {
    // Siblings come in the unspecified order of the hash map; only a parent before its own
    // children is certain.
    for (const auto& entry : getChildren()) {
        out.push_back(entry.second);
        entry.second->listInto(out);
    }
}

std::vector<std::shared_ptr<Node>> Node::listAll() {
    std::vector<std::shared_ptr<Node>> out;
    listInto(out);
    out.push_back(shared_from_this());
    return out;
}

}  // namespace KDX
