import { useEffect, useState } from "react";
import { CALLBACK_TEXTS, finishGoogleSignIn } from "../app/callback";
import { Brand } from "./Brand";

export function CallbackScreen() {
  const [status, setStatus] = useState<string>(CALLBACK_TEXTS.finishing);

  useEffect(() => {
    let alive = true;
    void finishGoogleSignIn({
      status: (text) => alive && setStatus(text),
      goHome: () => alive && window.location.replace("/"),
    });
    return () => {
      alive = false;
    };
  }, []);

  return (
    <main className="screen">
      <div className="card">
        <Brand />
        <p className="status-line" role="status">
          {status}
        </p>
      </div>
    </main>
  );
}
