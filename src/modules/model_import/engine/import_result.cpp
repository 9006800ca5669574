/*
 * Converts import errors to and from the arrival errors that a repository transfer carries. It
 * folds the published and failed repositories into a report with a status and a summary line
 * joined by "; ". It also writes that report as the import command's JSON reply, and fails when
 * the reply cannot be serialized as text.
 */
#include "modules/model_import/engine/import_result.hpp"

#include <utility>

#include "json/write.hpp"
#include "module/failure_kind.hpp"

namespace mrvn::model_import {

// Cancelled maps to the arrival's typed cancellation, and TaskFailed to a failure coded with that
// kind, so that import_error_of can recognise it on the way back; Message falls through to the
// plain failure after the switch.
arrival::ArrivalError to_arrival_error(const ImportError& error) {
  switch (error.kind()) {
    case ImportError::Kind::Cancelled:
      return arrival::ArrivalError::cancelled(error.text());
    case ImportError::Kind::TaskFailed:
      return module::failure_with_kind(error.text(), module::FailureKind::TaskFailed);
    case ImportError::Kind::Message:
      break;
  }
  // Reached for Message, and for any kind value outside the three enumerators.
  return module::ModuleError::failed(error.text());
}

// The inverse of to_arrival_error. TaskFailed is recovered only from a Coded failure whose code
// equals the TaskFailed code; any other failure, coded or not, becomes a Message with its text. As
// a friend, it builds the kind through the private constructor.
ImportError import_error_of(const arrival::ArrivalError& error) {
  if (error.is_cancelled()) return ImportError::cancelled();
  const module::ModuleError& failure = error.error();
  const bool task_failed = failure.kind() == module::ModuleError::Kind::Coded &&
                           failure.code() == module::failure_code(module::FailureKind::TaskFailed);
  return ImportError(task_failed ? ImportError::Kind::TaskFailed : ImportError::Kind::Message, failure.text());
}

ImportError import_error_of(ImportStop stop) {
  if (stop.is_cancelled) return ImportError::cancelled();
  return ImportError::message(std::move(stop.text));
}

// Only emptiness counts: three published and one failed gives Partial, and two empty lists give
// Completed.
ImportStatus import_status_of(const std::vector<PublishedImport>& published, const std::vector<FailedImport>& failed) {
  if (failed.empty()) return ImportStatus::Completed;
  if (published.empty()) return ImportStatus::Failed;
  return ImportStatus::Partial;
}

std::string_view import_status_word(ImportStatus status) {
  switch (status) {
    case ImportStatus::Completed:
      return "completed";
    case ImportStatus::Partial:
      return "partial";
    case ImportStatus::Failed:
      return "failed";
  }
  // Not reached for the three enumerators; any other value reads as "failed".
  return "failed";
}

std::string_view import_outcome_word(bool already_present) { return already_present ? "already_present" : "published"; }

ImportReport build_import_report(std::string operation_id, std::vector<PublishedImport> published,
                                 std::vector<FailedImport> failed) {
  std::string summary;
  // The separator goes only between pieces, so the summary never starts with "; " and is empty
  // when both lists are empty.
  const auto piece = [&summary](const std::string& text) {
    if (!summary.empty()) summary += "; ";
    summary += text;
  };
  for (const PublishedImport& p : published) {
    // Published entries always come before failed ones, for example "a@r — published; b — failed:
    // x".
    piece(p.hf_repo + "@" + p.revision + " — " + (p.already_present ? "already present" : "published"));
  }
  for (const FailedImport& f : failed) piece(f.hf_repo + " — failed: " + f.reason);
  ImportReport report;
  report.operation_id = std::move(operation_id);
  // The status is computed before the vectors are moved into the report, because it reads them.
  report.status = import_status_of(published, failed);
  report.published = std::move(published);
  report.failed = std::move(failed);
  report.summary = std::move(summary);
  return report;
}

ImportResult<json::Value> write_import_reply(const ImportReport& report) {
  json::Value published = json::Value::array();
  for (const PublishedImport& p : report.published) {
    json::Value entry = json::Value::object();
    entry["hfRepo"] = p.hf_repo;
    entry["revision"] = p.revision;
    entry["sizeBytes"] = p.size_bytes;
    entry["outcome"] = std::string(import_outcome_word(p.already_present));
    published.push_back(std::move(entry));
  }
  json::Value failed = json::Value::array();
  for (const FailedImport& f : report.failed) {
    json::Value entry = json::Value::object();
    entry["hfRepo"] = f.hf_repo;
    entry["reason"] = f.reason;
    failed.push_back(std::move(entry));
  }
  json::Value reply = json::Value::object();
  reply["operationId"] = report.operation_id;
  reply["status"] = std::string(import_status_word(report.status));
  reply["published"] = std::move(published);
  reply["failed"] = std::move(failed);
  reply["summary"] = report.summary;
  // The reply must reach the controller as text: a member that cannot be
  // written (text that is not UTF-8) fails the import here, not the session.
  if (auto text = json::write_compact(reply); !text) {
    // Writing is only a check here: the text is discarded and the value itself is the reply.
    return std::unexpected(ImportError::message("cannot serialize model import result: " + text.error().message()));
  }
  return reply;
}

}  // namespace mrvn::model_import
