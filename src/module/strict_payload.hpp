// Commands whose payload refuses a key given twice.
//
// A payload reaches `WorkerModule::handle` as a value in which a repeated
// key already counts once, with its later value. A module whose payloads
// must refuse repeated keys also implements `StrictPayloadModule`: its
// commands are then handed the parsed text of the command, whose nodes
// know the keys given more than once.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "json/decode.hpp"
#include "json/parse.hpp"
#include "module/worker_module.hpp"

namespace mrvn::module {

/// A received command's text, parsed keeping its repeated keys.
class CommandText {
 public:
  /// None when the text is not one JSON object with a `payload`.
  static std::shared_ptr<const CommandText> parse(std::string text);

  const json::Document& document() const { return document_; }
  /// The payload member of the command.
  const json::Value& payload() const { return *payload_; }

 private:
  CommandText() = default;
  std::string text_;
  json::Document document_;  // refers to text_
  const json::Value* payload_ = nullptr;
};

/// Implemented beside `WorkerModule` by modules whose payloads refuse a
/// key given twice; the command framework then calls `handle_text` instead
/// of `handle`.
class StrictPayloadModule {
 public:
  virtual ~StrictPayloadModule() = default;
  /// As `WorkerModule::handle`, the payload being `text->payload()`:
  /// decoders reading it through `json::Node(text->document())` see its
  /// repeated keys.
  virtual boost::asio::awaitable<ModuleResult> handle_text(std::string command_type,
                                                           std::shared_ptr<const CommandText> text,
                                                           ModuleContextPtr ctx) = 0;
};

}  // namespace mrvn::module
