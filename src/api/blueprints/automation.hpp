#pragma once
// The automation route group: the automations page, the JSON API to list, create, change,
// delete and run automations and read their runs, the webhook address, and the webhook
// receiver that outside services call with a signed body.
namespace orbelo::api {

class App;

void register_automation_routes(App& app);

}  // namespace orbelo::api
