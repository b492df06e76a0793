#pragma once
// The JSON reader and typed decoding, in one include:
//
//   json_errors.hpp    faults (DecodeError, positions) and the decoder texts
//   json_document.hpp  the bounded reader: Document, Node, parse, parse_ordered
//   json_decoders.hpp  typed decoders: Struct, StringEnum, Tagged, Untagged,
//                      decode_text, decode_node, ...
//
// Use:
//
//   auto d = platform::json::Document::parse(text);             // the tree
//   auto v = platform::json::parse(text);                       // an nlohmann value
//   auto p = platform::json::decode_text_as<Params>(text);      // a record
//
// Every JSON text from outside the process is read through these (depth
// limit and value budget), never through nlohmann's parser directly.
#include "platform/json/json_decoders.hpp"
#include "platform/json/json_document.hpp"
#include "platform/json/json_errors.hpp"
