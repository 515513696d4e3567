/*
 * Exercises the tree of named nodes that requests are resolved against: path normalisation,
 * lookup, registration, removal and listing. The fixture builds a nameless root with KDX below it,
 * then Version and Devices, and 123 under Devices. Its own shared pointers keep the nodes alive
 * after they leave the tree, so the tests can look at parent links afterwards. Erasing, detaching
 * and clearing differ in what happens to those links, and much of the checking is about that.
 */
#include "core/kdx/Node.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace KDX;

// Blanks and slashes around segments go and repeated slashes collapse, but a tab inside a segment
// stays.
TEST(PathClampTest, NormalisesPaths) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"//", ""},
        {" /KDX//Devices/ ", "KDX/Devices"},
        {"a / b", "a/b"},
        {"a//b///c/", "a/b/c"},
        {"a\tb", "a\tb"},
    };
    for (const auto& c : cases) {
        std::string path = c.first;
        pathClamp(path);
        EXPECT_EQ(c.second, path) << '"' << c.first << '"';
    }
}

namespace {

// A node whose registration answers what the test asks for.
class AnsweringNode : public Node {
public:
    // The answer is fixed here and returned by doRegisterNode, so a test decides how createChild
    // sees the registration end.
    AnsweringNode(std::string name, Response answer)
        : Node(std::move(name)), mAnswer(std::move(answer)) {}
    // Counts the calls of registerFinished, which is due once whether or not the node is kept.
    int finished = 0;

protected:
    Response doRegisterNode(const Header*) override { return mAnswer; }
    void registerFinished() override { ++finished; }

private:
    Response mAnswer;
};

class NodeTreeTest : public ::testing::Test {
protected:
    // Built from the top down. A plain Node answers its registration with PARTIAL, which counts as
    // accepted.
    void SetUp() override {
        ASSERT_EQ(PARTIAL, top->createChild(kdx).status());
        ASSERT_EQ(PARTIAL, kdx->createChild(version).status());
        ASSERT_EQ(PARTIAL, kdx->createChild(devices).status());
        ASSERT_EQ(PARTIAL, devices->createChild(device).status());
    }

    std::shared_ptr<Node> top = std::make_shared<Node>();
    std::shared_ptr<Node> kdx = std::make_shared<Node>("KDX");
    std::shared_ptr<Node> version = std::make_shared<Node>("Version");
    // The untrimmed name is cleaned on the way in: the node is found as Devices.
    std::shared_ptr<Node> devices = std::make_shared<Node>(" Devices/ ");
    std::shared_ptr<Node> device = std::make_shared<Node>("123");
};

}  // namespace

TEST_F(NodeTreeTest, FindsByFullNameIgnoringCaseOnlyWhenAsked) {
    EXPECT_EQ("KDX/Devices/123", device->getFullName());
    // The search covers the whole tree from whichever node it is asked on; here a node under
    // Devices finds Version.
    EXPECT_EQ(version, device->find("kdx/version", true));
    EXPECT_EQ(nullptr, device->find("kdx/version", false));
    EXPECT_EQ(version, top->find("KDX/Version", false));
    // The path given to findChild on kdx begins with kdx's own name.
    EXPECT_EQ(device, kdx->findChild("/kdx//devices/123/", true));
    EXPECT_EQ(nullptr, top->find("", true));
    EXPECT_EQ(nullptr, top->find("//", true));
    // The beginning of the name 123 is not a match; segments are compared whole.
    EXPECT_EQ(nullptr, top->find("KDX/Devices/1", true));
}

TEST_F(NodeTreeTest, RefusesDuplicatesAndBadChildren) {
    // Differs from the existing Version in case alone and still conflicts, although an exact
    // lookup would tell the two apart. The refused node is left without a parent.
    auto same = std::make_shared<Node>("version");
    const auto answer = kdx->createChild(same);
    EXPECT_EQ(CONFLICT, answer.status());
    EXPECT_EQ("Node KDX/versionalready exists", answer.errorText());
    EXPECT_EQ(nullptr, same->getParent());

    EXPECT_EQ(Response::makeError(INTERNAL_SERVER_ERROR, "Node was null"),
              kdx->createChild(nullptr));
    EXPECT_EQ(
        Response::makeError(BAD_REQUEST, "Node already has a parent. Reparenting not allowed"),
        top->createChild(version));
    EXPECT_EQ(Response::makeError(BAD_REQUEST, "Node must have a name"),
              kdx->createChild(std::make_shared<Node>(" / ")));
    EXPECT_EQ(Response::makeError(BAD_REQUEST, "Root cannot have sibling nodes"),
              top->createSibling(std::make_shared<Node>("X")));
    // The sibling is attached to the parent of version, so it appears as KDX/X.
    EXPECT_EQ(PARTIAL, version->createSibling(std::make_shared<Node>("X")).status());
    EXPECT_TRUE(top->find("KDX/X", false));
}

TEST_F(NodeTreeTest, KeepsAChildOnlyAfterAnAcceptedRegistration) {
    // The second value says whether the node stays. CONFLICT keeps it, while CREATED, though a
    // success status, does not.
    const std::pair<Status, bool> cases[] = {
        {OK, true}, {PARTIAL, true}, {CONFLICT, true}, {NOT_FOUND, false}, {CREATED, false}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "N" + std::to_string(n++);
        auto node = std::make_shared<AnsweringNode>(name, Response::makeError(c.first, "x"));
        EXPECT_EQ(c.first, kdx->createChild(node).status());
        EXPECT_EQ(1, node->finished);
        // The lookup and the parent link must agree: a refused node is gone from both.
        EXPECT_EQ(c.second, top->find("KDX/" + name, false) != nullptr) << c.first;
        EXPECT_EQ(c.second, node->getParent() != nullptr) << c.first;
    }
    // The empty answer counts as accepted.
    auto quiet = std::make_shared<AnsweringNode>("Quiet", Response());
    EXPECT_TRUE(kdx->createChild(quiet).empty());
    EXPECT_TRUE(top->find("KDX/Quiet", false));
}

TEST_F(NodeTreeTest, EraseComparesTheLastSegmentExactly) {
    // The last segment is lower case, so nothing is removed, and the next line checks that Devices
    // is still there.
    EXPECT_FALSE(top->erase("kdx/devices"));
    EXPECT_EQ(devices, top->find("KDX/Devices", false));
    EXPECT_TRUE(top->erase("KDX/Devices"));
    EXPECT_EQ(nullptr, top->find("KDX/Devices", true));
    EXPECT_EQ(nullptr, devices->getParent());
    // The removed subtree is taken apart.
    EXPECT_EQ(nullptr, device->getParent());
    EXPECT_TRUE(devices->getChildren().empty());
    EXPECT_FALSE(top->erase("KDX/Nothing"));
    // Devices was already removed above, so there is nothing left to erase; the name given to
    // eraseChild next is trimmed like a path.
    EXPECT_FALSE(kdx->eraseChild("Devices"));
    EXPECT_TRUE(kdx->eraseChild(" Version/"));
}

// A detached node lives while something holds it (its own running handler, say) and goes
// with the last holder, its subtree with it; the old parent keeps no hold on it.
TEST_F(NodeTreeTest, DetachedNodesLiveWhileHeldAndGoWithTheLastHolder) {
    // A weak pointer, because a shared one would itself be a holder and keep the node alive past
    // the reset below.
    std::weak_ptr<Node> weakDevices = devices;
    EXPECT_TRUE(devices->detachMe());
    EXPECT_EQ(nullptr, top->find("KDX/Devices", true));
    EXPECT_EQ(nullptr, devices->getParent());
    EXPECT_FALSE(devices->detachMe());
    EXPECT_FALSE(kdx->detach("Devices"));
    // The old parent still counts the node while it lives, yet does not keep it alive: resetting
    // the fixture's pointer is enough to destroy it and bring the count to 0.
    EXPECT_EQ(1u, kdx->detachedCount());
    EXPECT_EQ(devices, device->getParent());
    devices.reset();
    EXPECT_TRUE(weakDevices.expired());
    EXPECT_EQ(0u, kdx->detachedCount());
    // The child outlives its parent, being held by the fixture, and its parent link must no longer
    // lead to the destroyed node.
    EXPECT_EQ(nullptr, device->getParent());
}

// Attached again, a detached node is no longer its old parent's to clear.
TEST_F(NodeTreeTest, ANodeAttachedAgainIsLeftAloneWhenItsParentCleansUp) {
    for (int i = 0; i < 3; ++i) {
        // detachMe clears the parent link, without which createChild would refuse the node as
        // already having a parent.
        EXPECT_TRUE(devices->detachMe());
        EXPECT_EQ(PARTIAL, kdx->createChild(devices).status());
    }
    EXPECT_EQ(0u, kdx->detachedCount());
    // A leftover entry for devices would make this cut its link to kdx, or its link to device,
    // both checked below.
    kdx->cleanDetached();
    EXPECT_EQ(kdx, devices->getParent());
    EXPECT_EQ(devices, device->getParent());
}

TEST_F(NodeTreeTest, ClearChildrenTakesTheWholeSubtreeApart) {
    EXPECT_TRUE(kdx->detach("Version"));
    EXPECT_EQ(kdx, version->getParent());  // detach leaves the link alone
    // Version is no longer among the children, but its link still points to kdx, so clearing has
    // to reach detached nodes as well.
    kdx->clearChildren();
    EXPECT_TRUE(kdx->getChildren().empty());
    EXPECT_EQ(nullptr, version->getParent());
    EXPECT_EQ(nullptr, devices->getParent());
    EXPECT_EQ(nullptr, device->getParent());
}

TEST_F(NodeTreeTest, ListsTheTreeInPreOrderWithItselfLast) {
    const auto all = top->listAll();
    ASSERT_EQ(5u, all.size());
    EXPECT_EQ(top, all.back());
    EXPECT_EQ(kdx, all.front());
    // Position in the list; a parent must come before its descendants, except for the node asked,
    // which is put last.
    const auto at = [&](const std::shared_ptr<Node>& node) {
        return std::find(all.begin(), all.end(), node) - all.begin();
    };
    EXPECT_LT(at(devices), at(device));
    EXPECT_TRUE(top->getSiblings().empty());
    const auto siblings = version->getSiblings();
    // The node itself is left out, and the map is keyed by the cleaned name.
    ASSERT_EQ(1u, siblings.size());
    EXPECT_EQ(devices, siblings.at("Devices"));
    EXPECT_EQ(top, device->getRoot());
}
