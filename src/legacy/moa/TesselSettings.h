#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

// Turns a buffer of key and value text records into a settings tree. Each record is a u32 key
// length K, a u32 value length V (both little-endian), a K-byte key field and a V-byte value
// field, each text ended by a NUL inside its field; K = 0 ends the list. Plain keys are dotted
// paths; a key name[index]rest adds to the list `name`, whose entries follow the plain keys in
// ascending index order. A record that would reach past the buffer, a text without its NUL, or
// a key of more than 64 levels ends the parse: what was parsed before it is kept.
boost::property_tree::ptree parseTesselSettings(unsigned char const* data, unsigned int length);
