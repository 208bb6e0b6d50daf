#pragma once
// The memory route group: the page and full read and write access to the user's memory graph
// (memory.jsonl, shared with the built-in memory connector). Each change goes through the
// memory store, which re-reads the file under its lock and writes it back atomically.
namespace orbelo::api {

class App;

void register_memory_routes(App& app);

}  // namespace orbelo::api
