// The view layer of every screen: Preact with htm templates and signals.
export {
  html, h, render, Fragment, createContext,
  useState, useEffect, useRef, useMemo, useCallback, useContext, useLayoutEffect,
  signal, computed, effect, batch, untracked, useSignal, useComputed, useSignalEffect,
} from "../vendor/preact.js";
