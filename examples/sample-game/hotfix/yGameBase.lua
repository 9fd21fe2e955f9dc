-- Loaded first (its name begins with "y"): helpers every later module relies on.
GameBase = {}

function GameBase.Describe(player)
  if player then return "player " .. player end
  return "logging in..."
end
