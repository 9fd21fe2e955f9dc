-- The entry component of the sample game; "Game.prefab" names it, so the game's own code
-- takes over in its creation step.
local GameMain = {}

function GameMain:Awake()
  print("GameMain: the game runs: " .. GameConfig.title .. " v" .. GameConfig.version)
  print("GameMain: platform " .. LoadDll.GetPlatformString() .. ", build " ..
        B_UpdateData.GetVersionCode() .. ", content from " .. B_PhpApi.resUrl)
  self.frames = 0
  B_SDKManager.RegisterLogin(function(answer)
    self.player = answer
    print("GameMain: login answer " .. answer)
  end)
  B_SDKManager.Login()
end

function GameMain:Start()
  -- The hand-over signal: the launcher lets go of its label once this is not 0.
  LoadDll.StorageSetInt("GameLauncher", 1)
end

function GameMain:Update()
  self.frames = self.frames + 1
  if self.frames % 15 == 1 then
    self:SetText(string.format("%s v%d | frame %d | %s", GameConfig.title, GameConfig.version,
                               self.frames, GameBase.Describe(self.player)))
  end
end

hotlaunch.RegisterComponent("GameMain", GameMain)
