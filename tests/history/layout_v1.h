// The history layout of version 1, as glacio-host wrote it before version 2
// kept a round's records in its row: the tests make such files to check
// that they are still read and appended to in their own layout.
#pragma once

namespace history_fixture {

constexpr const char* kLayoutV1 = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  started TEXT NOT NULL,
  started_ms INTEGER NOT NULL,
  tool TEXT NOT NULL,
  plugin TEXT NOT NULL);
CREATE TABLE rounds (
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  time TEXT NOT NULL,
  time_ms INTEGER NOT NULL,
  address INTEGER NOT NULL,
  name TEXT NOT NULL,
  port TEXT NOT NULL,
  round INTEGER NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('published', 'abandoned', 'interrupted')),
  ms INTEGER NOT NULL,
  request TEXT NOT NULL,
  why TEXT NOT NULL);
CREATE INDEX rounds_by_time ON rounds(time_ms);
CREATE TABLE records (
  round INTEGER NOT NULL REFERENCES rounds(id),
  seq INTEGER NOT NULL,
  call TEXT NOT NULL CHECK (call IN ('SendSP', 'SaveDeviceHistory')),
  record BLOB NOT NULL,
  PRIMARY KEY (round, seq));
CREATE TABLE alarm_changes (
  id INTEGER PRIMARY KEY,
  round INTEGER NOT NULL REFERENCES rounds(id),
  key TEXT NOT NULL,
  alarm_id TEXT NOT NULL,
  level INTEGER NOT NULL,
  name TEXT NOT NULL,
  change TEXT NOT NULL CHECK (change IN ('active', 'cleared')));
CREATE TABLE controls (
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  time TEXT NOT NULL,
  time_ms INTEGER NOT NULL,
  address INTEGER NOT NULL,
  name TEXT NOT NULL,
  port TEXT NOT NULL,
  code INTEGER NOT NULL,
  value INTEGER NOT NULL,
  command TEXT NOT NULL,
  sent INTEGER NOT NULL,
  answered INTEGER NOT NULL,
  status INTEGER,
  result TEXT NOT NULL,
  why TEXT NOT NULL,
  ms INTEGER NOT NULL);
CREATE TABLE unit_events (
  id INTEGER PRIMARY KEY,
  run INTEGER NOT NULL REFERENCES runs(id),
  time TEXT NOT NULL,
  time_ms INTEGER NOT NULL,
  address INTEGER,
  name TEXT NOT NULL,
  port TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('stale', 'reestablished', 'line_lost', 'line_reopened')),
  detail TEXT NOT NULL);
)sql";

}  // namespace history_fixture
