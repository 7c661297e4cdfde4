import { createRoot } from "react-dom/client";
import { routeOf } from "./app/shell_store";
import { installShellBridge } from "./bridge/shell";
import { takeStartData } from "./bridge/start_data";
import { App } from "./screens/App";
import { CallbackScreen } from "./screens/CallbackScreen";
import "./styles.css";

installShellBridge();
// Taken out of the document on every route; only the app's start uses it.
const startData = takeStartData();
const route = routeOf(window.location.pathname);
createRoot(document.getElementById("root")!).render(route === "callback" ? <CallbackScreen /> : <App startData={startData} />);
