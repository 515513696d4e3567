/*
 * Provides one structure, Sample, in matching forms for tests that convert between them: metadata,
 * a native 48-byte image and a document tree. SampleMetadata builds the types and keeps the ids by
 * which documents are keyed, and MountedSample puts its map into a resource tree. NativeSample and
 * sampleDocument carry the same field values, so a change to one needs the same change in the
 * other. RecordingVisitor turns visitor events into text lines for comparison, while NodeAccessor
 * serves a document through paired enter and exit calls that move a stack of current nodes.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lattice/middleware/metadata/EnumerationItemNameToValueMapper.h"
#include "lattice/middleware/pool/PointerWrapperHelper.h"
#include "lattice/middleware/resources/MetadataBuilder.h"
#include "lattice/middleware/resources/ResourceTree.h"
#include "lattice/middleware/value/StructureDataAccessor.h"
#include "lattice/middleware/value/StructureDataVisitor.h"

namespace lattice::test {

// Named "Sample" -> structure, laid out (devices' 32-bit layout) as:
//   0 flags   uint8, required
//   4 count   uint32, optional (presence byte at 4, value at 8)
//  12 name    string, required
//  16 color   named "Color" -> enumeration over uint8 {red = 1, blue = 7}, optional (17)
//  20 items   array of Inner, required (u16 count, 2 bytes, reference)
//  28 extra   Inner, optional, held by reference (presence at 28, reference at 32)
//  40 ratio   double, required
// 48 bytes, alignment 8. Inner: 0 code uint16, 4 label string; 8 bytes, alignment 4.
struct SampleMetadata {
    // Types are built from the inside out, because each add call returns an id that the next one
    // takes: strings, then the enumeration, its named type, Inner, the array of Inner, and last
    // the outer structure.
    explicit SampleMetadata(std::uint8_t apiId = 1) : builder(apiId) {
        colorName = builder.addString("Color");
        sampleName = builder.addString("Sample");
        red = builder.addString("red");
        blue = builder.addString("blue");
        // An item's value is not its position in the list: blue is the second item but has the
        // value 7, which is what the native image stores.
        const metadata::EnumerationItem items[] = {{red, 0, 1}, {blue, 0, 7}};
        const std::uint16_t enumeration =
            builder.addEnumerationDataType(UINT8, builder.addEnumerationItemList(2, items));
        color = builder.addNamedDataType(colorName, enumeration);

        codeName = builder.addString("code");
        labelName = builder.addString("label");
        // Elements of a braced list are evaluated left to right, so code is added before label,
        // matching their offsets 0 and 4.
        const std::uint16_t innerProperties[] = {
            builder.addProperty(codeName, UINT16, true, true),
            builder.addProperty(labelName, STRING, true, true)};
        inner = builder.addStructureDataType(builder.addPropertyList(2, innerProperties));
        innerList = builder.addArrayDataType(inner);

        // The positions here are the indexes used into propertyNames everywhere else, for example
        // 3 for color, so a new name in the middle shifts the later ones.
        const char* names[] = {"flags", "count", "name", "color", "items", "extra", "ratio"};
        for (int i = 0; i < 7; ++i) {
            propertyNames[i] = builder.addString(names[i]);
        }
        // The two flags say whether the property is required and whether its value is stored in
        // place. So count (false, true) is optional with its value inline at 8, while extra
        // (false, false) is optional and reached through the reference at 32. The order of the
        // list gives the order of the fields in the layout.
        const std::uint16_t properties[] = {
            builder.addProperty(propertyNames[0], UINT8, true, true),
            builder.addProperty(propertyNames[1], UINT32, false, true),
            builder.addProperty(propertyNames[2], STRING, true, true),
            builder.addProperty(propertyNames[3], color, false, true),
            builder.addProperty(propertyNames[4], innerList, true, true),
            builder.addProperty(propertyNames[5], inner, false, false),
            builder.addProperty(propertyNames[6], DOUBLE, true, true)};
        structure = builder.addStructureDataType(builder.addPropertyList(7, properties));
        sample = builder.addNamedDataType(sampleName, structure);
        // The root and the types above are added before finish, whose result is the map that
        // MountedSample dereferences.
        builder.addRoot();
        map = builder.finish();
    }

    MetadataBuilder builder;
    std::uint16_t colorName, sampleName, red, blue, codeName, labelName;
    std::uint16_t propertyNames[7];
    std::uint16_t color, inner, innerList, structure, sample;
    std::unique_ptr<DynamicMetadataMap> map;
};

// The sample mounted in a resource tree, so that its type ids resolve there.
struct MountedSample {
    MountedSample() : subtree(*metadata.map, 64, 64) { tree.addSubtree(0, subtree); }

    // Must stay ahead of subtree: members are initialised in declaration order, and the subtree's
    // initialiser dereferences metadata.map.
    SampleMetadata metadata;
    internal::ResourceTree tree;
    internal::ResourceSubtree subtree;
};

// A native Sample image with its strings and items reached through pointer handles; the
// handles are released with it. Padding stays zero.
struct NativeSample {
    // Eight bytes each, so the second element of items starts 8 bytes after the first, as the
    // array layout expects.
    struct alignas(4) Inner {
        std::uint8_t bytes[8] = {};
    };

    NativeSample() {
        image[0] = 0x5A;
        // Presence byte of count. Its value follows at 8 rather than 5, because a uint32 needs
        // 4-byte alignment.
        image[4] = 1;
        put(8, std::uint32_t{1234});
        put(12, handle(name));
        // Presence byte of color; the value 7 (blue) comes directly after it at 17, since a uint8
        // needs no padding.
        image[16] = 1;
        image[17] = 7;
        // The item count fills bytes 20 and 21, two padding bytes follow, and the reference to the
        // first item goes to 24.
        put(20, std::uint16_t{2});
        fillInner(items[0], 1, labels[0]);
        fillInner(items[1], 2, labels[1]);
        put(24, handle(items));
        // Marks extra as present. Only a handle to it is stored in the image, at 32, and the Inner
        // itself lives in this object.
        image[28] = 1;
        fillInner(extra, 9, labels[2]);
        put(32, handle(&extra));
        put(40, 0.5);
    }
    ~NativeSample() {
        // Six handles are listed by now: name, three labels, items and extra. Each is set to null
        // because the memory it refers to ends with this object.
        for (std::uint32_t h : handles) {
            PointerWrapperHelper::overwrite(h, nullptr);
        }
    }
    // A copy would hold handles that point into the first object, and both destructors would then
    // overwrite the same handles.
    NativeSample(const NativeSample&) = delete;
    NativeSample& operator=(const NativeSample&) = delete;

    // The type of the argument decides how many bytes are written, which is why callers spell out
    // std::uint16_t{2} or std::uint32_t{1234}. The offset plus that size must stay within the 48
    // bytes; memcpy avoids any aliasing trouble.
    template <typename T>
    void put(std::size_t offset, T value) {
        std::memcpy(image + offset, &value, sizeof value);
    }
    // References in this layout are 4 bytes wide, while a host pointer may take 8, so a 32-bit
    // handle is stored instead. Remembering it here is what lets the destructor release it.
    std::uint32_t handle(void* pointer) {
        handles.push_back(PointerWrapperHelper::allocate(pointer));
        return handles.back();
    }
    // Writes code at 0 and the label's handle at 4; bytes 2 and 3 keep their initial zero.
    void fillInner(Inner& target, std::uint16_t code, char* label) {
        std::memcpy(target.bytes, &code, 2);
        const std::uint32_t h = handle(label);
        std::memcpy(target.bytes + 4, &h, 4);
    }

    // Aligned to 8 for the double at offset 40.
    alignas(8) std::uint8_t image[48] = {};
    char name[3] = "hi";
    char labels[3][3] = {"a", "bc", "x"};
    Inner items[2];
    Inner extra;
    std::vector<std::uint32_t> handles;
};

// Records every visitor event as one line of text.
class RecordingVisitor : public IStructureDataVisitor {
public:
    void onScalarValue(bool v) override { add("bool " + std::to_string(v)); }
    // A signed char is promoted to int by std::to_string, so it is recorded as a number and not as
    // a character.
    void onScalarValue(signed char v) override { add("i8 " + std::to_string(v)); }
    void onScalarValue(short v) override { add("i16 " + std::to_string(v)); }
    void onScalarValue(int v) override { add("i32 " + std::to_string(v)); }
    void onScalarValue(long long v) override { add("i64 " + std::to_string(v)); }
    void onScalarValue(unsigned char v) override { add("u8 " + std::to_string(v)); }
    void onScalarValue(unsigned short v) override { add("u16 " + std::to_string(v)); }
    void onScalarValue(unsigned int v) override { add("u32 " + std::to_string(v)); }
    void onScalarValue(unsigned long long v) override { add("u64 " + std::to_string(v)); }
    void onScalarValue(float v) override { add("float " + std::to_string(v)); }
    // std::to_string prints six decimals, so 0.5 is recorded as "double 0.500000".
    void onScalarValue(double v) override { add("double " + std::to_string(v)); }
    // The text must not be null, since it is appended to a std::string.
    void onScalarValue(const char* v) override { add(std::string("text ") + v); }
    void enterEnumeration(uint16_t id) override { add("enum " + std::to_string(id)); }
    void exitEnumeration(uint16_t id) override { add("/enum " + std::to_string(id)); }
    void onEnumerationValue(signed char v, uint16_t item) override { item8(v, item); }
    void onEnumerationValue(short v, uint16_t item) override { item8(v, item); }
    void onEnumerationValue(int v, uint16_t item) override { item8(v, item); }
    void onEnumerationValue(unsigned char v, uint16_t item) override { item8(v, item); }
    void onEnumerationValue(unsigned short v, uint16_t item) override { item8(v, item); }
    void onEnumerationValue(unsigned int v, uint16_t item) override { item8(v, item); }
    void enterStructure(uint16_t id) override { add("struct " + std::to_string(id)); }
    void exitStructure(uint16_t id) override { add("/struct " + std::to_string(id)); }
    // A property without a value still leaves a line, such as "property 12 absent".
    void enterProperty(uint16_t id, bool has) override {
        add("property " + std::to_string(id) + (has ? "" : " absent"));
    }
    void exitProperty(uint16_t id) override { add("/property " + std::to_string(id)); }
    void enterArray(uint16_t id, unsigned long n) override {
        add("array " + std::to_string(id) + " " + std::to_string(n));
    }
    void exitArray(uint16_t id) override { add("/array " + std::to_string(id)); }
    void enterArrayItem() override { add("item"); }
    void exitArrayItem() override { add("/item"); }

    std::vector<std::string> events;

private:
    void add(const std::string& event) { events.push_back(event); }
    // Serves enumeration values of every width: long long holds the full range of each, including
    // that of unsigned int, so no value changes sign.
    void item8(long long v, uint16_t item) {
        add("value " + std::to_string(v) + " item " + std::to_string(item));
    }
};

// A small document tree an accessor reads, standing in for a JSON document.
struct Node {
    // Tells which of the fields below counts; number is the default, so of(double) need not set
    // it.
    enum Kind { NUMBER, TEXT, OBJECT, ARRAY } kind = NUMBER;
    double number = 0;
    std::string text;
    std::map<std::uint16_t, Node> members;  // by property name id
    std::vector<Node> items;

    // Integer arguments such as 1234 convert to double. A literal 0 would also match the const
    // char* overload and be ambiguous, so write 0.0.
    static Node of(double v) {
        Node n;
        n.number = v;
        return n;
    }
    static Node of(const char* v) {
        Node n;
        n.kind = TEXT;
        n.text = v;
        return n;
    }
    static Node object() {
        Node n;
        n.kind = OBJECT;
        return n;
    }
    static Node array() {
        Node n;
        n.kind = ARRAY;
        return n;
    }
};

// Reads a Node tree; an enumeration may be given by item name. Records its calls.
class NodeAccessor : public IStructureDataAccessor {
public:
    // Keeps pointers into the tree and copies nothing, so root must outlive the accessor and stay
    // unchanged while it is read.
    explicit NodeAccessor(const Node& root) { mStack.push_back(&root); }

    bool getScalarValue(bool& v) override { return number(v); }
    bool getScalarValue(signed char& v) override { return number(v); }
    bool getScalarValue(unsigned char& v) override { return number(v); }
    bool getScalarValue(short& v) override { return number(v); }
    bool getScalarValue(unsigned short& v) override { return number(v); }
    bool getScalarValue(int& v) override { return number(v); }
    bool getScalarValue(unsigned int& v) override { return number(v); }
    bool getScalarValue(long long& v) override { return number(v); }
    bool getScalarValue(unsigned long long& v) override { return number(v); }
    bool getScalarValue(float& v) override { return number(v); }
    bool getScalarValue(double& v) override { return number(v); }
    // The pointer handed out belongs to the node's string and is valid as long as that node is
    // unchanged.
    bool getScalarValue(const char*& v) override {
        if (top() == nullptr || top()->kind != Node::TEXT) {
            return false;
        }
        v = top()->text.c_str();
        return true;
    }
    // The mapper is borrowed until exitEnumeration; number() uses its presence to know that a text
    // may be an item name.
    bool enterEnumeration(uint16_t id, const EnumerationItemNameToValueMapper& mapper) override {
        calls.push_back("enum " + std::to_string(id));
        mMapper = &mapper;
        return true;
    }
    bool exitEnumeration(uint16_t) override {
        mMapper = nullptr;
        return true;
    }
    bool enterStructure(uint16_t id) override {
        calls.push_back("struct " + std::to_string(id));
        return top() != nullptr && top()->kind == Node::OBJECT;
    }
    bool exitStructure(uint16_t) override { return true; }
    // Pushes an entry even for a missing member, a null one, so that exitProperty can pop without
    // a check. A missing required member is reported through present alone; the call still returns
    // true. The current node must exist, which enterStructure has tested by then.
    bool enterProperty(uint16_t id, bool required, bool& present) override {
        calls.push_back("property " + std::to_string(id) + (required ? " required" : ""));
        const auto it = top()->members.find(id);
        present = it != top()->members.end();
        mStack.push_back(present ? &it->second : nullptr);
        return true;
    }
    bool exitProperty(uint16_t) override {
        mStack.pop_back();
        return true;
    }
    // An absent value or a node of another kind is refused, so count is written only on success.
    bool enterArray(uint16_t id, uint16_t& count) override {
        calls.push_back("array " + std::to_string(id));
        if (top() == nullptr || top()->kind != Node::ARRAY) {
            return false;
        }
        count = static_cast<uint16_t>(top()->items.size());
        return true;
    }
    bool exitArray(uint16_t) override { return true; }
    // An index past the end makes at() throw std::out_of_range. The item stays on top of the stack
    // until exitArrayItem.
    bool enterArrayItem(unsigned long index) override {
        mStack.push_back(&mStack.back()->items.at(index));
        return true;
    }
    bool exitArrayItem() override {
        mStack.pop_back();
        return true;
    }

    std::vector<std::string> calls;

private:
    const Node* top() const { return mStack.back(); }

    // Common path of the numeric overloads. An absent node fails, an item name is translated
    // inside an enumeration, and a plain number is converted. The number must fit T; fractions are
    // cut off, and for bool any nonzero value gives true.
    template <typename T>
    bool number(T& v) {
        if (top() == nullptr) {
            return false;
        }
        // Outside an enumeration mMapper is null, so a text falls through to the kind check below
        // and is refused.
        if (top()->kind == Node::TEXT && mMapper != nullptr) {
            std::int32_t value = 0;
            if (!mMapper->getValue(top()->text.c_str(), value)) {
                return false;
            }
            v = static_cast<T>(value);
            return true;
        }
        if (top()->kind != Node::NUMBER) {
            return false;
        }
        v = static_cast<T>(top()->number);
        return true;
    }

    // The last entry is the current node, null for an absent property. The root stays at the
    // bottom, so each enter that pushes needs its exit.
    std::vector<const Node*> mStack;
    const EnumerationItemNameToValueMapper* mMapper = nullptr;
};

// The document of the native sample, with the colour given by name.
inline Node sampleDocument(const SampleMetadata& m) {
    // Keys are the name ids from the metadata, the same ids that enterProperty looks up.
    auto inner = [&m](double code, const char* label) {
        Node n = Node::object();
        n.members[m.codeName] = Node::of(code);
        n.members[m.labelName] = Node::of(label);
        return n;
    };
    Node root = Node::object();
    root.members[m.propertyNames[0]] = Node::of(0x5A);
    root.members[m.propertyNames[1]] = Node::of(1234);
    root.members[m.propertyNames[2]] = Node::of("hi");
    // Capitalised, whereas the item is named "blue", so this reads as 7 only if the mapper ignores
    // case.
    root.members[m.propertyNames[3]] = Node::of("Blue");
    Node items = Node::array();
    items.items.push_back(inner(1, "a"));
    items.items.push_back(inner(2, "bc"));
    root.members[m.propertyNames[4]] = items;
    root.members[m.propertyNames[5]] = inner(9, "x");
    root.members[m.propertyNames[6]] = Node::of(0.5);
    return root;
}

}  // namespace lattice::test
