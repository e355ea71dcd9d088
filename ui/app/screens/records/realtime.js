// Live record changes through the realtime API: an event stream that names its client in a
// "KD_CONNECT" event, then a subscription of that client to the topic with the session's token.
// The browser reconnects a dropped stream by itself; each new connection is a new client, so
// the subscription is sent again, and onReconnect lets the screen catch up on what it missed.
import { useEffect, useRef } from "../../html.js";
import { api, apiURL } from "../../api.js";

export function useRealtime(topic, { onMessage, onReconnect }) {
  const latest = useRef({});
  latest.current = { onMessage, onReconnect };

  useEffect(() => {
    if (!topic) return undefined;
    const source = new EventSource(apiURL("/realtime").href);
    let connections = 0;
    let live = true;
    source.addEventListener("KD_CONNECT", (event) => {
      let clientId = "";
      try {
        clientId = JSON.parse(event.data).clientId;
      } catch {
        return;
      }
      api.post("/realtime", { clientId, subscriptions: [topic] }).then(() => {
        if (live && connections++ > 0) latest.current.onReconnect?.();
      }).catch(() => {
        // The next reconnect tries again; the table still works without live updates.
      });
    });
    // Messages are named after the subscription.
    source.addEventListener(topic, (event) => {
      let message = null;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      if (live && message && message.record) latest.current.onMessage?.(message);
    });
    return () => {
      live = false;
      source.close();
    };
  }, [topic]);
}
