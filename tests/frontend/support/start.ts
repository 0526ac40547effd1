// What the page does with the bridge when it starts, in order: the four subscriptions, then the commands of
// the start-up sequence, ending with the sign-in of the fixture's last account.
export const START = [
  'listen:prep',
  'listen:progress',
  'listen:clients',
  'listen:notice',
  'invoke:bootstrap',
  'invoke:check_update',
  'invoke:clients',
  'invoke:game_settings',
  'invoke:sign_in',
  'invoke:accounts',
];
