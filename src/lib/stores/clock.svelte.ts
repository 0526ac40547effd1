// A component's own clock for elapsed times of running games: coarse on purpose, since they show minutes.
export const CLOCK_MS = 15000;

/** Call while a component initialises; the clock stops with the component. */
export function componentClock(period = CLOCK_MS): { readonly now: number } {
  let now = $state(Date.now());
  $effect(() => {
    const timer = setInterval(() => (now = Date.now()), period);
    return () => clearInterval(timer);
  });
  return {
    get now() {
      return now;
    },
  };
}
