// Stands in for the front end until it lands: starts the engine from the stored settings, as
// the front end's boot does, and says how that went.
const state = document.getElementById("boot-state");
const bridge = window.__QUIBEX__;
if (!bridge) {
  state.textContent = "This page runs inside the Quibex application.";
} else {
  bridge
    .invoke("config_load")
    .then((cfg) => (cfg ? bridge.invoke("engine_start_with_config", { cfg }).then(() => "Engine started") : "No settings yet"))
    .then((text) => { state.textContent = text; }, (error) => { state.textContent = `Start failed: ${error}`; });
}
