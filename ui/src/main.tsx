import { createRoot } from "react-dom/client";
import { routeOf } from "./app/shell_store";
import { installShellBridge } from "./bridge/shell";
import { App } from "./screens/App";
import { CallbackScreen } from "./screens/CallbackScreen";
import "./styles.css";

installShellBridge();
const route = routeOf(window.location.pathname);
createRoot(document.getElementById("root")!).render(route === "callback" ? <CallbackScreen /> : <App />);
