#pragma once

#include "core/kdx/Response.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace KDX {

struct Header;

// Normal form of a resource path, in place: blanks removed, no "/" at either end, single "/"
// inside.
void pathClamp(std::string& path);

// A named element of the resource tree. A parent owns its children; a child knows its parent
// weakly. Nodes must be owned by a shared pointer.
class Node : public std::enable_shared_from_this<Node> {
public:
    using Children = std::unordered_map<std::string, std::shared_ptr<Node>>;

    static const std::string kSeparator;

    Node();
    explicit Node(std::string name);
    virtual ~Node();

    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    const std::string& getName() const { return mName; }
    std::shared_ptr<Node> getParent() const;
    std::shared_ptr<Node> getRoot();
    std::string getFullName() const;
    Children getChildren() const;
    Children getSiblings() const;

    // Searches the whole tree this node belongs to for the node whose full name is the path;
    // with lower set the comparison ignores letter case.
    std::shared_ptr<Node> find(std::string path, bool lower);
    // The path is normalised (clamped, and lowered with lower set) once for the whole search.
    std::shared_ptr<Node> findChild(const std::string& path, const Node& node, bool lower) const;
    std::shared_ptr<Node> findChild(const std::string& path, bool lower) const;

    // With a cause, the request that made the child: a client's request has the child's
    // registration act on that client's behalf.
    Response createChild(const std::shared_ptr<Node>& child, const Header* cause = nullptr);
    Response createSibling(const std::shared_ptr<Node>& node);
    Response registerNode(const Header* cause = nullptr);

    bool eraseChild(std::string name);
    bool erase(std::string path);
    // Takes the child out of the tree. It lives on while anything holds it (its own running
    // handler, which may be what detaches it), and is released with the last holder.
    bool detach(std::string name);
    bool detachMe();
    // Clears what is left of the detached children that are still alive and not attached again.
    void cleanDetached();
    // Detached children still alive and not attached again.
    std::size_t detachedCount() const;
    void clearChildren();
    // Every node of the subtree in pre-order, this node last.
    std::vector<std::shared_ptr<Node>> listAll();

protected:
    virtual Response doRegisterNode(const Header* cause);
    virtual void registerFinished() {}

private:
    void init();
    // The search below the node for a path normalised already.
    static std::shared_ptr<Node> findNormalised(const std::string& path, const Node& node,
                                                bool lower);
    void listInto(std::vector<std::shared_ptr<Node>>& out) const;
    void clearParent();

    std::string mName;
    mutable std::recursive_mutex mLock;
    Children mChildren;
    std::vector<std::weak_ptr<Node>> mDetached;
    // Guarded by its own lock: parent links are set and cleared from other nodes' operations.
    mutable std::mutex mParentLock;
    std::weak_ptr<Node> mParent;
};

}  // namespace KDX
