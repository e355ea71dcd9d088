// What the pages of the mailed links share: the claims of the link's token, the call of the
// collection's confirm route, and the text of a refusal.
import { api } from "../api.js";

// The claims of a token (the middle part of the JWT), or null when it cannot be read. They only
// name the collection to ask: the server checks the token.
export function tokenClaims(token) {
  try {
    const part = String(token).split(".")[1];
    const base64 = part.replace(/-/g, "+").replace(/_/g, "/");
    const padded = base64.padEnd(base64.length + ((4 - (base64.length % 4)) % 4), "=");
    const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes));
    return claims && typeof claims === "object" && typeof claims.collectionId === "string" &&
      claims.collectionId ? claims : null;
  } catch {
    return null;
  }
}

// POST /api/collections/{collection}/{action} with the token and the fields, without the
// dashboard's session: the token is the proof.
export function confirmToken(claims, action, token, fields = {}) {
  return api.post(`/collections/${encodeURIComponent(claims.collectionId)}/${action}`,
                  { token, ...fields }, { token: "" });
}

// The server's own words for a refusal: the token's error ("Invalid or expired token.") when
// there is one, else the message of the answer.
export function refusal(err) {
  return (err.fieldMessage && err.fieldMessage("token")) || err.message;
}

export const INVALID_LINK = "This link is invalid or incomplete. Open the link from the e-mail again.";
