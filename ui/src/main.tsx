import { createRoot } from "react-dom/client";
import { installShellBridge } from "./bridge/shell";
import { BootScreen } from "./BootScreen";
import "./styles.css";

installShellBridge();
createRoot(document.getElementById("root")!).render(<BootScreen />);
