// What the dashboard takes from Preact, htm and signals, as one module.
import { h, render, Fragment, createContext } from "preact";
import { useState, useEffect, useRef, useMemo, useCallback, useContext, useLayoutEffect } from "preact/hooks";
import htm from "htm";

export { h, render, Fragment, createContext };
export { useState, useEffect, useRef, useMemo, useCallback, useContext, useLayoutEffect };
export { signal, computed, effect, batch, untracked, useSignal, useComputed, useSignalEffect } from "@preact/signals";
export const html = htm.bind(h);
