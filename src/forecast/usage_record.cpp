/*
 * Implements the usage record types' blank values and JSON converters by handing each type to the
 * generic templates in forecast/record_members.hpp, which walk its fields through the visitMembers
 * lists in the header. The two layout builders seed a record's `rest` with a fixed list of member
 * names.
 */
#include "forecast/usage_record.hpp"

#include "forecast/record_members.hpp"

namespace tovo::forecast {

UsageWindow UsageWindow::blank() {
  return members::blankRecord<UsageWindow>();
}

UsageCredits UsageCredits::blank() {
  return members::blankRecord<UsageCredits>();
}

SpendControl SpendControl::blank() {
  return members::blankRecord<SpendControl>();
}

const std::vector<UsageWindow>& UsageRecord::windowList() const {
  // A function-local static, so the returned reference stays valid after the call even when
  // `windows` is unset, and callers can iterate without checking for a list first.
  static const std::vector<UsageWindow> kNone;
  return windows ? *windows : kNone;
}

UsageWindow usageWindowFromJson(const Json& j) {
  return members::readRecord<UsageWindow>(j);
}
Json toJson(const UsageWindow& w) {
  return members::writeRecord(w);
}
UsageCredits usageCreditsFromJson(const Json& j) {
  return members::readRecord<UsageCredits>(j);
}
Json toJson(const UsageCredits& c) {
  return members::writeRecord(c);
}
SpendControl spendControlFromJson(const Json& j) {
  return members::readRecord<SpendControl>(j);
}
Json toJson(const SpendControl& s) {
  return members::writeRecord(s);
}
UsageRecord usageRecordFromJson(const Json& j) {
  return members::readRecord<UsageRecord>(j);
}
Json toJson(const UsageRecord& u) {
  return members::writeRecord(u);
}

UsageRecord usageRecordWithFigures() {
  UsageRecord u;
  // This layout names ordinaryUsageAllowed, rateLimitReachedType and rawLimitId, which the layout
  // below leaves out, and it has no error member, which that one has.
  u.rest = members::skeleton({"provider", "source", "checkedAt", "available", "planType",
                              "ordinaryUsageAllowed", "windows", "limitingWindow", "credits", "spendControl",
                              "resetCredits", "rateLimitReachedType", "rawLimitId", "accountId"});
  return u;
}

UsageRecord usageRecordWithoutFigures() {
  UsageRecord u;
  u.rest =
      members::skeleton({"provider", "source", "checkedAt", "available", "planType", "windows",
                         "limitingWindow", "credits", "spendControl", "resetCredits", "accountId", "error"});
  return u;
}

} // namespace tovo::forecast
